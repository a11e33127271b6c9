#include "patcher/files/delta_approx.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>

namespace {

constexpr size_t kPieceSize = 1 << 16;

struct FreeDecoder {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

uint32_t LittleEndianWord(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

uint64_t LittleEndianLong(const uint8_t* bytes) {
    return uint64_t{LittleEndianWord(bytes)} | uint64_t{LittleEndianWord(bytes + 4)} << 32;
}

// One of the three streams, decoded on demand into the caller's buffer.
class Stream {
  public:
    // False when the frame is not one this decoder takes: no declared size, a size above
    // maxContent, a dictionary, a window above kApproxWindowLog.
    bool Open(const uint8_t* data, size_t length, uint64_t maxContent) {
        ZSTD_frameHeader header;
        if (ZSTD_getFrameHeader(&header, data, length) != 0 || header.frameType != ZSTD_frame ||
            header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ||
            header.frameContentSize > maxContent || header.dictID != 0 ||
            header.windowSize > uint64_t{1} << kApproxWindowLog) {
            return false;
        }
        context_.reset(ZSTD_createDCtx());
        in_ = {data, length, 0};
        return context_ && !ZSTD_isError(ZSTD_DCtx_setParameter(context_.get(), ZSTD_d_windowLogMax,
                                                                kApproxWindowLog));
    }

    // Up to size bytes into buffer: fewer only where the stream ends or is damaged.
    size_t ReadSome(uint8_t* buffer, size_t size) {
        ZSTD_outBuffer out{buffer, size, 0};
        while (out.pos < out.size && !ended_ && !damaged_) {
            const size_t before = out.pos;
            const size_t inBefore = in_.pos;
            const size_t rest = ZSTD_decompressStream(context_.get(), &out, &in_);
            // An error, or no progress at all: the data is damaged or ends inside the frame.
            const bool stuck = rest != 0 && out.pos == before && in_.pos == inBefore;
            if (ZSTD_isError(rest) || stuck) {
                damaged_ = true;
            } else if (rest == 0) {
                ended_ = true;
            }
        }
        return out.pos;
    }

    bool Read(uint8_t* buffer, size_t size) { return ReadSome(buffer, size) == size; }

    // Whether the stream has nothing left: its frame ended cleanly and its data is used up.
    bool Finished() {
        uint8_t spare;
        return ReadSome(&spare, 1) == 0 && ended_ && !damaged_ && in_.pos == in_.size;
    }

    size_t Consumed() const { return in_.pos; }

  private:
    std::unique_ptr<ZSTD_DCtx, FreeDecoder> context_;
    ZSTD_inBuffer in_{nullptr, 0, 0};
    bool ended_ = false;
    bool damaged_ = false;
};

// The streams laid out after the header, each frame of the length the header gives.
bool OpenStreams(const uint8_t* data, size_t length, uint64_t newSize, Stream* control,
                 Stream* difference, Stream* own) {
    if (length < kApproxHeaderSize) {
        return false;
    }
    const uint64_t lengths[3] = {LittleEndianWord(data), LittleEndianWord(data + 4),
                                 LittleEndianWord(data + 8)};
    if (kApproxHeaderSize + lengths[0] + lengths[1] + lengths[2] != length) {
        return false;
    }
    // A run writes at least one byte, except that nothing stops a move of its own; counted
    // generously, the control stream is bounded by the new version's size.
    const uint64_t maxControl = (newSize + 1) * kApproxControlRecordSize;
    const uint8_t* at = data + kApproxHeaderSize;
    return control->Open(at, lengths[0], maxControl) &&
           difference->Open(at + lengths[0], lengths[1], newSize) &&
           own->Open(at + lengths[0] + lengths[1], lengths[2], newSize);
}

}  // namespace

ZstdDeltaResult DecodeApproxDelta(const uint8_t* data, size_t length, const uint8_t* reference,
                                  size_t referenceSize, uint64_t newSize,
                                  const ZstdDeltaOutput& output) {
    Stream control, difference, own;
    if (!OpenStreams(data, length, newSize, &control, &difference, &own)) {
        return ZstdDeltaResult::kMalformed;
    }
    std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[kPieceSize]);
    if (!piece) {
        return ZstdDeltaResult::kStopped;
    }
    uint64_t written = 0;
    int64_t oldPosition = 0;
    auto consumed = [&] {
        return kApproxHeaderSize + control.Consumed() + difference.Consumed() + own.Consumed();
    };
    uint8_t record[kApproxControlRecordSize];
    size_t got;
    while ((got = control.ReadSome(record, sizeof record)) == sizeof record) {
        const uint64_t add = LittleEndianLong(record);
        const uint64_t ownLength = LittleEndianLong(record + 8);
        const auto move = static_cast<int64_t>(LittleEndianLong(record + 16));
        // Every number is checked in unsigned terms first, so that no sum below can wrap.
        if (add > newSize || ownLength > newSize || add + ownLength > newSize - written ||
            oldPosition < 0 || static_cast<uint64_t>(oldPosition) > referenceSize ||
            add > referenceSize - static_cast<uint64_t>(oldPosition) ||
            move < -static_cast<int64_t>(referenceSize) ||
            move > static_cast<int64_t>(referenceSize)) {
            return ZstdDeltaResult::kMalformed;
        }
        for (uint64_t done = 0; done < add;) {
            const size_t size = static_cast<size_t>(std::min<uint64_t>(add - done, kPieceSize));
            if (!difference.Read(piece.get(), size)) {
                return ZstdDeltaResult::kMalformed;
            }
            const uint8_t* old = reference + oldPosition + done;
            for (size_t i = 0; i < size; ++i) {
                piece[i] = static_cast<uint8_t>(piece[i] + old[i]);
            }
            done += size;
            if (!output(piece.get(), size, consumed())) {
                return ZstdDeltaResult::kStopped;
            }
        }
        for (uint64_t done = 0; done < ownLength;) {
            const size_t size =
                static_cast<size_t>(std::min<uint64_t>(ownLength - done, kPieceSize));
            if (!own.Read(piece.get(), size)) {
                return ZstdDeltaResult::kMalformed;
            }
            done += size;
            if (!output(piece.get(), size, consumed())) {
                return ZstdDeltaResult::kStopped;
            }
        }
        written += add + ownLength;
        oldPosition += static_cast<int64_t>(add) + move;
    }
    return got == 0 && control.Finished() && difference.Finished() && own.Finished() &&
                   written == newSize
               ? ZstdDeltaResult::kDone
               : ZstdDeltaResult::kMalformed;
}
