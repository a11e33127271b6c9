#include "patcher/files/delta_zstd.h"

// For the frame header reader, exported by the shared library as well.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/memory.h"

namespace {

// The smallest window zstd has, and the largest this build's decoder can hold.
constexpr int kMinWindowLog = 10;
constexpr int kMaxWindowLog = sizeof(size_t) == 4 ? 30 : 31;

// zstd's own allocations. Its history, the one large block, is a block of its own from the host
// (huge pages, fewer faults while it fills); the small tables come from the heap. zstd's free
// does not pass the size, so each block begins with it; the header keeps zstd's alignment.
constexpr size_t kLargeBlock = size_t{1} << 20;
constexpr size_t kBlockHeader = 64;

void* AllocateForDecoder(void* /*opaque*/, size_t size) {
    if (size > SIZE_MAX - kBlockHeader) {
        return nullptr;
    }
    const size_t whole = size + kBlockHeader;
    auto* block = static_cast<uint8_t*>(whole >= kLargeBlock ? platform::AllocateLarge(whole)
                                                             : std::malloc(whole));
    if (block == nullptr) {
        return nullptr;
    }
    std::memcpy(block, &whole, sizeof whole);
    return block + kBlockHeader;
}

void FreeForDecoder(void* /*opaque*/, void* address) {
    if (address == nullptr) {
        return;
    }
    uint8_t* block = static_cast<uint8_t*>(address) - kBlockHeader;
    size_t whole = 0;
    std::memcpy(&whole, block, sizeof whole);
    if (whole >= kLargeBlock) {
        platform::FreeLarge(block, whole);
    } else {
        std::free(block);
    }
}

struct FreeDecoder {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Before a byte is decoded: exactly one new version's worth of content, no dictionary of its
// own (the reference is the only history the frame may have), and a window within what old
// and new version need. The window is checked here and not only by the decoder's limit, which
// zstd skips when the output buffer could hold the whole content.
bool HeaderFits(const uint8_t* data, size_t length, uint64_t referenceSize, uint64_t newSize) {
    ZSTD_frameHeader header;
    return ZSTD_getFrameHeader(&header, data, length) == 0 && header.frameType == ZSTD_frame &&
           header.frameContentSize == newSize && header.dictID == 0 &&
           header.windowSize <= uint64_t{1} << ZstdDeltaWindowLog(referenceSize, newSize);
}

}  // namespace

int ZstdDeltaWindowLog(uint64_t referenceSize, uint64_t newSize) {
    const uint64_t span = referenceSize + newSize;
    int log = kMinWindowLog;
    while (log < kMaxWindowLog && (uint64_t{1} << log) < span) {
        ++log;
    }
    return log;
}

ZstdDeltaResult DecodeZstdDelta(const uint8_t* data, size_t length, const uint8_t* reference,
                                size_t referenceSize, uint64_t newSize,
                                const ZstdDeltaOutput& output) {
    if (!HeaderFits(data, length, referenceSize, newSize)) {
        return ZstdDeltaResult::kMalformed;
    }
    std::unique_ptr<ZSTD_DCtx, FreeDecoder> context(
        ZSTD_createDCtx_advanced(ZSTD_customMem{AllocateForDecoder, FreeForDecoder, nullptr}));
    const size_t pieceSize = ZSTD_DStreamOutSize();
    std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[pieceSize]);
    // The window limit is what keeps the decoder's history, which it allocates from the frame
    // header, within the sizes the manifest gives; the reference is borrowed, never copied.
    if (!context || !piece ||
        ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax,
                                            ZstdDeltaWindowLog(referenceSize, newSize))) ||
        ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), reference, referenceSize))) {
        return ZstdDeltaResult::kStopped;
    }
    ZSTD_inBuffer in{data, length, 0};
    uint64_t written = 0;
    for (;;) {
        ZSTD_outBuffer out{piece.get(), pieceSize, 0};
        const size_t rest = ZSTD_decompressStream(context.get(), &out, &in);
        // A copy from before the reference's first byte, a block that inflates past the
        // declared size and damaged entropy tables all come back as errors here.
        if (ZSTD_isError(rest)) {
            return ZstdDeltaResult::kMalformed;
        }
        written += out.pos;
        if (written > newSize) {
            return ZstdDeltaResult::kMalformed;
        }
        if (out.pos > 0 && !output(piece.get(), out.pos, in.pos)) {
            return ZstdDeltaResult::kStopped;
        }
        if (rest == 0) {
            // The frame is complete; anything after it is not ours to ignore.
            return in.pos == length && written == newSize ? ZstdDeltaResult::kDone
                                                          : ZstdDeltaResult::kMalformed;
        }
        if (in.pos == length && out.pos < out.size) {
            return ZstdDeltaResult::kMalformed;  // the data ends inside the frame
        }
    }
}
