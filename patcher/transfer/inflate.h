// Streaming gzip decoder for download bodies: chunks in as they arrive, decompressed bytes out
// through the caller's sink, each member's CRC-32 and length checked; ISA-L's inflate when the
// build has it, zlib's otherwise. Failures are answered as values, never printed.
// A GzipInflater belongs to one thread at a time and owns its decoder state; the bytes it hands
// to the sink are valid only during that call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

enum class InflateStatus {
    kNeedInput,     // everything given so far is decoded; the stream goes on
    kEnd,           // the body ended where a checked member ended
    kNotGzip,       // the body does not start with a gzip member (a server that sent it plain)
    kCorrupt,       // a bad member header or bad deflate data
    kBadCheck,      // a member's CRC-32 or length differs from its trailer
    kTrailingData,  // checked members were followed by bytes that start no member
    kTruncated,     // the body ended inside a member, or before its first byte
    kOutputFailed,  // the sink refused bytes
};

// A short English text for logs ("crc or length mismatch").
const char* InflateStatusText(InflateStatus status);

enum class InflateBackend {
    kFastest,  // ISA-L when the build has it, else zlib
    kZlib,
};

class GzipInflater {
  public:
    // Takes one piece of output; false stops the decoding with kOutputFailed.
    using Sink = std::function<bool(const uint8_t* data, size_t length)>;

    explicit GzipInflater(InflateBackend backend = InflateBackend::kFastest);
    ~GzipInflater();
    GzipInflater(const GzipInflater&) = delete;
    GzipInflater& operator=(const GzipInflater&) = delete;

    // Decodes the next length bytes of the body. Output goes to sink in pieces of kOutputPiece
    // bytes as they fill (so that small input chunks still make large writes); the rest goes
    // with the final answer. Members that follow one another (as "cat a.gz b.gz" makes them)
    // decode as one stream. kNeedInput while the body may go on; any other answer is final and
    // every later call answers it again.
    InflateStatus Feed(const void* data, size_t length, const Sink& sink);
    // The body is over: hands the remaining output to sink; kEnd when the body ended exactly
    // where a member ended, else the verdict (kTruncated for a body cut inside a member).
    InflateStatus Finish(const Sink& sink);

    uint64_t BytesIn() const { return bytesIn_; }
    uint64_t BytesOut() const { return bytesOut_; }
    // "isa-l" or "zlib".
    const char* BackendName() const;

    static constexpr size_t kOutputPiece = 128 * 1024;

    class Decoder;  // one backend's deflate state (inflate.cpp)

  private:
    // Runs the decoder over input until it needs more, ends the member or fails.
    InflateStatus Decode(const uint8_t* input, size_t length, const Sink& sink);
    // Hands the decoded bytes not yet given to sink; false when it refuses them.
    bool Flush(const Sink& sink);
    // Collects a member's whole header and checks it before the decoder sees it in one piece.
    InflateStatus StartMember(const uint8_t** input, size_t* length, const Sink& sink);
    // Takes one header byte; kNeedInput until the header is complete (headerDone_).
    InflateStatus CollectHeaderByte(uint8_t byte);
    enum class HeaderField { kFixed, kExtraLength, kExtra, kName, kComment, kHeaderCrc };
    // Moves on to the first optional field after `done` that the flags announce.
    InflateStatus NextHeaderField(uint8_t flags, HeaderField done);

    std::unique_ptr<Decoder> decoder_;
    std::unique_ptr<uint8_t[]> output_;
    size_t pending_ = 0;  // decoded bytes at the start of output_ that sink has not had
    InflateStatus verdict_ = InflateStatus::kNeedInput;
    bool inMember_ = false;
    uint64_t members_ = 0;  // members that ended and checked out
    // The header being collected: its bytes, the field being read and the bytes it still needs.
    std::string header_;
    HeaderField headerField_ = HeaderField::kFixed;
    size_t headerNeeds_ = 0;
    bool headerDone_ = false;
    uint64_t bytesIn_ = 0;
    uint64_t bytesOut_ = 0;
};
