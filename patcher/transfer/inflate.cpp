#include "patcher/transfer/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

#ifdef CROWNFALL_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace {

constexpr uint8_t kGzipMagic[2] = {0x1f, 0x8b};
constexpr uint8_t kMethodDeflate = 8;
constexpr uint8_t kReservedFlags = 0xe0;
constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr size_t kFixedHeader = 10;
// The extra field's 64 KiB and names and comments of reasonable length; more is not a header.
constexpr size_t kMaxHeader = 256 * 1024;
// Both decoders count input in 32 bits; longer chunks go in slices.
constexpr size_t kMaxSlice = 1u << 30;

}  // namespace

// What one call of a backend did.
struct DecodeStep {
    enum Result { kMore, kMemberEnd, kCorrupt, kBadCheck };
    size_t consumed = 0;
    size_t produced = 0;
    Result result = kMore;
};

// One backend: decodes gzip members (header, deflate data, checked trailer) one at a time.
class GzipInflater::Decoder {
  public:
    virtual ~Decoder() = default;
    virtual bool Ready() const = 0;
    virtual DecodeStep Run(const uint8_t* input, size_t length, uint8_t* output, size_t room) = 0;
    // Back to the start of a member, after one ended.
    virtual void NextMember() = 0;
    virtual const char* Name() const = 0;
};

namespace {

class ZlibDecoder final : public GzipInflater::Decoder {
  public:
    // 16 + window bits: a gzip wrapper only, whose CRC-32 and length zlib checks.
    ZlibDecoder() { ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK; }
    ~ZlibDecoder() override {
        if (ready_) {
            inflateEnd(&stream_);
        }
    }
    bool Ready() const override { return ready_; }

    DecodeStep Run(const uint8_t* input, size_t length, uint8_t* output, size_t room) override {
        stream_.next_in = const_cast<Bytef*>(input);
        stream_.avail_in = static_cast<uInt>(length);
        stream_.next_out = output;
        stream_.avail_out = static_cast<uInt>(room);
        const int result = inflate(&stream_, Z_NO_FLUSH);
        DecodeStep step;
        step.consumed = length - stream_.avail_in;
        step.produced = room - stream_.avail_out;
        if (result == Z_STREAM_END) {
            step.result = DecodeStep::kMemberEnd;
        } else if (result == Z_DATA_ERROR && stream_.msg != nullptr &&
                   (std::strcmp(stream_.msg, "incorrect data check") == 0 ||
                    std::strcmp(stream_.msg, "incorrect length check") == 0)) {
            step.result = DecodeStep::kBadCheck;
        } else if (result != Z_OK && result != Z_BUF_ERROR) {
            step.result = DecodeStep::kCorrupt;
        }
        return step;
    }

    void NextMember() override { inflateReset(&stream_); }
    const char* Name() const override { return "zlib"; }

  private:
    z_stream stream_{};
    bool ready_ = false;
};

#ifdef CROWNFALL_HAVE_ISAL
class IsalDecoder final : public GzipInflater::Decoder {
  public:
    IsalDecoder() : state_(std::make_unique_for_overwrite<inflate_state>()) { NextMember(); }
    bool Ready() const override { return true; }

    DecodeStep Run(const uint8_t* input, size_t length, uint8_t* output, size_t room) override {
        state_->next_in = const_cast<uint8_t*>(input);
        state_->avail_in = static_cast<uint32_t>(length);
        state_->next_out = output;
        state_->avail_out = static_cast<uint32_t>(room);
        const int result = isal_inflate(state_.get());
        DecodeStep step;
        step.consumed = length - state_->avail_in;
        step.produced = room - state_->avail_out;
        if (result == ISAL_INCORRECT_CHECKSUM) {
            step.result = DecodeStep::kBadCheck;
        } else if (result < 0) {
            step.result = DecodeStep::kCorrupt;
        } else if (state_->block_state == ISAL_BLOCK_FINISH) {
            // The trailer is consumed and checked; whole bytes beyond it stay in the input.
            step.result = DecodeStep::kMemberEnd;
        }
        return step;
    }

    void NextMember() override {
        isal_inflate_init(state_.get());
        state_->crc_flag = ISAL_GZIP;
    }
    const char* Name() const override { return "isa-l"; }

  private:
    std::unique_ptr<inflate_state> state_;  // about 50 KiB of tables and history, set up by
                                            // isal_inflate_init (not cleared first)
};
#endif

std::unique_ptr<GzipInflater::Decoder> MakeDecoder(InflateBackend backend) {
#ifdef CROWNFALL_HAVE_ISAL
    if (backend == InflateBackend::kFastest) {
        return std::make_unique<IsalDecoder>();
    }
#else
    (void)backend;
#endif
    return std::make_unique<ZlibDecoder>();
}

}  // namespace

const char* InflateStatusText(InflateStatus status) {
    switch (status) {
        case InflateStatus::kNeedInput:
            return "more input expected";
        case InflateStatus::kEnd:
            return "complete";
        case InflateStatus::kNotGzip:
            return "not gzip data";
        case InflateStatus::kCorrupt:
            return "corrupt gzip data";
        case InflateStatus::kBadCheck:
            return "crc or length mismatch";
        case InflateStatus::kTrailingData:
            return "trailing data after the gzip data";
        case InflateStatus::kTruncated:
            return "gzip data cut short";
        case InflateStatus::kOutputFailed:
            return "output refused";
    }
    return "unknown";
}

GzipInflater::GzipInflater(InflateBackend backend)
    : decoder_(MakeDecoder(backend)),
      output_(std::make_unique_for_overwrite<uint8_t[]>(kOutputPiece)) {
    if (!decoder_->Ready()) {
        verdict_ = InflateStatus::kCorrupt;
    }
}

GzipInflater::~GzipInflater() = default;

const char* GzipInflater::BackendName() const {
    return decoder_->Name();
}

InflateStatus GzipInflater::Feed(const void* data, size_t length, const Sink& sink) {
    const auto* input = static_cast<const uint8_t*>(data);
    while (verdict_ == InflateStatus::kNeedInput && length > 0) {
        if (!inMember_) {
            verdict_ = StartMember(&input, &length, sink);
            continue;
        }
        const size_t slice = std::min(length, kMaxSlice);
        const uint64_t before = bytesIn_;
        verdict_ = Decode(input, slice, sink);
        const size_t used = static_cast<size_t>(bytesIn_ - before);
        input += used;
        length -= used;
    }
    if (verdict_ != InflateStatus::kNeedInput && verdict_ != InflateStatus::kOutputFailed) {
        Flush(sink);  // what was decoded before the verdict, for the caller to judge
    }
    return verdict_;
}

InflateStatus GzipInflater::Finish(const Sink& sink) {
    if (verdict_ != InflateStatus::kNeedInput) {
        return verdict_;
    }
    // Collected bytes of a member start always begin with the magic (anything else is refused
    // at once), so they are a cut-off member; so is a body without a single byte.
    if (inMember_ || !header_.empty() || members_ == 0) {
        verdict_ = InflateStatus::kTruncated;
    } else {
        verdict_ = InflateStatus::kEnd;
    }
    if (!Flush(sink) && verdict_ == InflateStatus::kEnd) {
        verdict_ = InflateStatus::kOutputFailed;
    }
    return verdict_;
}

InflateStatus GzipInflater::StartMember(const uint8_t** input, size_t* length, const Sink& sink) {
    while (!headerDone_ && *length > 0) {
        const InflateStatus status = CollectHeaderByte(**input);
        if (status != InflateStatus::kNeedInput) {
            return status;
        }
        ++bytesIn_;
        ++*input;
        --*length;
    }
    if (!headerDone_) {
        return InflateStatus::kNeedInput;
    }
    // The decoder reads the member from its first byte, the header in one piece: ISA-L's
    // header reader loses its place when a name field arrives split over calls.
    inMember_ = true;
    const uint64_t before = bytesIn_;
    const InflateStatus status =
        Decode(reinterpret_cast<const uint8_t*>(header_.data()), header_.size(), sink);
    const uint64_t consumed = bytesIn_ - before;
    bytesIn_ = before;  // counted as they were collected
    if (status == InflateStatus::kNeedInput && consumed != header_.size()) {
        return InflateStatus::kCorrupt;
    }
    header_.clear();
    headerField_ = HeaderField::kFixed;
    headerDone_ = false;
    return status;
}

InflateStatus GzipInflater::CollectHeaderByte(uint8_t byte) {
    const size_t at = header_.size();
    if (at < 2 && byte != kGzipMagic[at]) {
        return members_ == 0 ? InflateStatus::kNotGzip : InflateStatus::kTrailingData;
    }
    if (at >= kMaxHeader) {
        return InflateStatus::kCorrupt;
    }
    header_.push_back(static_cast<char>(byte));
    const auto flags = static_cast<uint8_t>(header_.size() > 3 ? header_[3] : 0);
    switch (headerField_) {
        case HeaderField::kFixed:
            // zlib refuses reserved flag bits and ISA-L does not: both are refused here.
            if (header_.size() == 4 &&
                (static_cast<uint8_t>(header_[2]) != kMethodDeflate || (flags & kReservedFlags))) {
                return InflateStatus::kCorrupt;
            }
            if (header_.size() < kFixedHeader) {
                return InflateStatus::kNeedInput;
            }
            headerField_ = HeaderField::kExtraLength;
            headerNeeds_ = 2;
            if (!(flags & kFlagExtra)) {
                return NextHeaderField(flags, HeaderField::kExtraLength);
            }
            return InflateStatus::kNeedInput;
        case HeaderField::kExtraLength:
            if (--headerNeeds_ > 0) {
                return InflateStatus::kNeedInput;
            }
            headerField_ = HeaderField::kExtra;
            headerNeeds_ = static_cast<uint8_t>(header_[at - 1]) |
                           static_cast<size_t>(static_cast<uint8_t>(header_[at])) << 8;
            return headerNeeds_ > 0 ? InflateStatus::kNeedInput
                                    : NextHeaderField(flags, HeaderField::kExtra);
        case HeaderField::kExtra:
            return --headerNeeds_ > 0 ? InflateStatus::kNeedInput
                                      : NextHeaderField(flags, HeaderField::kExtra);
        case HeaderField::kName:
        case HeaderField::kComment:
            return byte != 0 ? InflateStatus::kNeedInput : NextHeaderField(flags, headerField_);
        case HeaderField::kHeaderCrc:
            return --headerNeeds_ > 0 ? InflateStatus::kNeedInput
                                      : NextHeaderField(flags, HeaderField::kHeaderCrc);
    }
    return InflateStatus::kCorrupt;
}

InflateStatus GzipInflater::NextHeaderField(uint8_t flags, HeaderField done) {
    // The optional fields follow one another in this order, each present when its flag is.
    static constexpr struct {
        HeaderField field;
        uint8_t flag;
        size_t needs;  // bytes, or 0: up to a zero byte
    } kOptional[] = {{HeaderField::kName, kFlagName, 0},
                     {HeaderField::kComment, kFlagComment, 0},
                     {HeaderField::kHeaderCrc, kFlagHeaderCrc, 2}};
    for (const auto& next : kOptional) {
        if (next.field > done && (flags & next.flag)) {
            headerField_ = next.field;
            headerNeeds_ = next.needs;
            return InflateStatus::kNeedInput;
        }
    }
    headerDone_ = true;
    return InflateStatus::kNeedInput;
}

bool GzipInflater::Flush(const Sink& sink) {
    const size_t length = std::exchange(pending_, 0);
    return length == 0 || sink(output_.get(), length);
}

InflateStatus GzipInflater::Decode(const uint8_t* input, size_t length, const Sink& sink) {
    for (;;) {
        const size_t room = kOutputPiece - pending_;
        const DecodeStep step = decoder_->Run(input, length, output_.get() + pending_, room);
        input += step.consumed;
        length -= step.consumed;
        bytesIn_ += step.consumed;
        bytesOut_ += step.produced;
        pending_ += step.produced;
        if (pending_ == kOutputPiece && !Flush(sink)) {
            return InflateStatus::kOutputFailed;
        }
        switch (step.result) {
            case DecodeStep::kCorrupt:
                return InflateStatus::kCorrupt;
            case DecodeStep::kBadCheck:
                return InflateStatus::kBadCheck;
            case DecodeStep::kMemberEnd:
                ++members_;
                inMember_ = false;
                decoder_->NextMember();
                return InflateStatus::kNeedInput;  // the caller looks at what follows
            case DecodeStep::kMore:
                break;
        }
        // A full output buffer may hide more output; otherwise the decoder wants input.
        if (step.produced == room) {
            continue;
        }
        if (length == 0) {
            return InflateStatus::kNeedInput;
        }
        if (step.consumed == 0 && step.produced == 0) {
            return InflateStatus::kCorrupt;  // input and room left, and no progress
        }
    }
}
