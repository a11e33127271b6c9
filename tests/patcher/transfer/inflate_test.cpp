// InflateGzipMemory: the one-pass gzip decoder of memory downloads; GzipInflater: the streaming
// decoder of download bodies, with every backend the build has.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "patcher/transfer/http_get.h"
#include "patcher/transfer/inflate.h"
#include "tests/support/temp_dir.h"

namespace {

// Negative window bits make zlib write bare deflate data with no header or trailer, so the result
// can stand alone as a source or be wrapped by hand in a gzip member.
std::string RawDeflate(const std::string& data) {
    z_stream stream{};
    EXPECT_EQ(Z_OK, deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY));
    // The bound is the most that one call can produce for this much input, so a single deflate
    // with Z_FINISH must reach Z_STREAM_END. It has to be asked after deflateInit2, since it
    // depends on the stream's settings.
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&stream, Z_FINISH));
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A gzip member whose header carries every optional field.
std::string GzipWithAllHeaderFields(const std::string& data) {
    // The ten fixed bytes: magic, method 8 (deflate), the flags, four bytes of time, extra flags
    // and the system. The flag bits announce a header CRC, an extra field, a name and a comment,
    // but the fields must follow in the format's own order: extra, name, comment, CRC.
    std::string member = {'\x1f', '\x8b', 8, 0x02 | 0x04 | 0x08 | 0x10, 0, 0, 0, 0, 0, 3};
    // The literal is split because a hex escape takes every hex digit after it and would swallow
    // "abcd". The explicit length, two bytes of little-endian size plus four of data, keeps the
    // embedded zero.
    member += std::string(
        "\x04\x00"
        "abcd",
        6);  // extra field of four bytes
    // Eight characters and the zero that ends the field. Without the count the string would stop
    // before that zero, and a decoder would read on into the comment.
    member += std::string("name.xml\0", 9);
    member += std::string("a comment\0", 10);
    member += std::string("\x12\x34", 2);  // header CRC (not checked)
    member += RawDeflate(data);
    member += std::string(8, '\0');  // trailer (not checked)
    return member;
}

struct Result {
    int code;
    std::string output;
};

// The destination starts with stale text, so a case that expects an empty output also proves that
// the decoder drops what was there before, even when it fails.
Result Inflate(const std::string& source, uint32_t room) {
    std::string destination = "left over from before";
    const int code = InflateGzipMemory(source, room, &destination);
    return {code, destination};
}

TEST(InflateGzipMemoryTest, DecodesMembersAndReportsWhatItProduced) {
    const std::string text = "<HaldenPatcher>" + std::string(5000, 'x') + "</HaldenPatcher>";
    const std::string gzip = testing_support::Gzip(text);
    // Too little room and too little source both give Z_BUF_ERROR, and what fitted is kept: room
    // 100 leaves the first 100 characters of text. Data without the magic is accepted as raw
    // deflate, so plain text fails as a bad stream: 'p' (0x70) opens a stored block, and its
    // length bytes "la" are not the complement of "in".
    struct Case {
        const char* name;
        std::string source;
        uint32_t room;
        int code;
        std::string output;
    } cases[] = {
        {"plain member", gzip, 10000, Z_OK, text},
        {"every header field", GzipWithAllHeaderFields(text), 10000, Z_OK, text},
        {"raw deflate without magic", RawDeflate(text), 10000, Z_OK, text},
        {"room too small", gzip, 100, Z_BUF_ERROR, text.substr(0, 100)},
        {"no room at all", gzip, 0, Z_BUF_ERROR, ""},
        {"empty source", "", 100, Z_BUF_ERROR, ""},
        {"header cut short", gzip.substr(0, 5), 100, Z_BUF_ERROR, ""},
        {"not compressed", "plain text, not gzip", 100, Z_DATA_ERROR, ""},
    };
    for (const Case& c : cases) {
        const Result result = Inflate(c.source, c.room);
        EXPECT_EQ(c.code, result.code) << c.name;
        // Compared inside EXPECT_TRUE so that a mismatch prints the case and a size instead of
        // thousands of characters.
        EXPECT_TRUE(c.output == result.output) << c.name << ": " << result.output.size();
    }
}

TEST(InflateGzipMemoryTest, TruncatedStreamKeepsWhatWasDecoded) {
    const std::string text(100000, 'y');
    const std::string gzip = testing_support::Gzip(text);
    // The room is twice the full text, so the Z_BUF_ERROR below can only come from the missing
    // half of the source.
    const Result result = Inflate(gzip.substr(0, gzip.size() / 2), 200000);
    EXPECT_EQ(Z_BUF_ERROR, result.code);
    // Without this the next check would pass on an empty output, as it builds its expectation from
    // the size that came out.
    EXPECT_LT(0u, result.output.size());
    EXPECT_EQ(std::string(result.output.size(), 'y'), result.output);
}

// --- GzipInflater
// ---------------------------------------------------------------------------------

struct Decoded {
    InflateStatus status;
    std::string output;
    size_t pieces;  // calls of the sink
};

// Feeds body in pieces of random sizes up to maxPiece (1 gives one byte at a time), then
// finishes it unless a piece already got a final answer.
Decoded Stream(InflateBackend backend, const std::string& body, size_t maxPiece, uint32_t seed) {
    GzipInflater inflater(backend);
    std::string output;
    size_t pieces = 0;
    // The sink accepts everything, so no verdict seen through this helper is kOutputFailed. It
    // also holds each piece to the size limit.
    const auto sink = [&output, &pieces](const uint8_t* data, size_t length) {
        EXPECT_LE(length, GzipInflater::kOutputPiece);
        ++pieces;
        output.append(reinterpret_cast<const char*>(data), length);
        return true;
    };
    std::mt19937 random(seed);
    size_t done = 0;
    InflateStatus status = InflateStatus::kNeedInput;
    while (done < body.size() && status == InflateStatus::kNeedInput) {
        // The size lies between 1 and maxPiece and is cut to what is left. It is never zero, so
        // the loop always advances; the fixed seed repeats the same splits on every run.
        const size_t piece = std::min<size_t>(body.size() - done, 1 + random() % maxPiece);
        status = inflater.Feed(body.data() + done, piece, sink);
        done += piece;
    }
    // An empty body skips the loop, so its verdict comes from Finish alone.
    if (status == InflateStatus::kNeedInput) {
        status = inflater.Finish(sink);
        // A clean end must have consumed the whole body. For any other verdict the count is
        // compared with itself, which passes, since decoding may stop anywhere.
        EXPECT_EQ(status == InflateStatus::kEnd ? body.size() : inflater.BytesIn(),
                  inflater.BytesIn());
    }
    EXPECT_EQ(output.size(), inflater.BytesOut());
    return {status, output, pieces};
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// What the gzip program makes of content: a member with the file's name in its header.
std::string GzipProgram(const std::string& content) {
    testing_support::TempDir dir;
    testing_support::WriteFile(dir / "game.dat", content);
    // gzip replaces game.dat with game.dat.gz, which is why the result is read under the new name.
    // The quotes keep a path with spaces one shell word.
    EXPECT_EQ(0, std::system(("gzip -9 '" + (dir / "game.dat") + "'").c_str()));
    return ReadHostFile(dir / "game.dat.gz");
}

// Text and incompressible bytes alternating, so that stored, fixed and dynamic blocks all occur.
std::string GameLikeContent(size_t length) {
    // The fixed seed makes the content the same on every call, so a shorter result is a prefix of
    // a longer one.
    std::mt19937 random(7);
    std::string content;
    while (content.size() < length) {
        content += "<File Name='data" + std::to_string(content.size()) + ".pak'/>\n";
        for (int i = 0; i < 300; ++i) {
            content += static_cast<char>(random());
        }
    }
    // The last round usually overshoots, as each adds a line and 300 bytes; this cuts to the exact
    // length.
    content.resize(length);
    return content;
}

// body's member with an extra field, a name, a comment and a correct header CRC.
std::string WithEveryHeaderField(const std::string& body) {
    // Needs a body whose header is just the ten fixed bytes: the flags are overwritten and the new
    // fields go in before byte 10, where the compressed data must begin.
    std::string header = body.substr(0, 10);
    header[3] = 0x02 | 0x04 | 0x08 | 0x10;
    header += std::string("\x03\x00xyz", 5) + std::string("game.dat\0", 9) +
              std::string("a comment\0", 10);
    // Taken after the last field is added, because it covers every header byte before it, the
    // changed flags included. The format stores only its low 16 bits, low byte first.
    const uLong crc =
        crc32(0L, reinterpret_cast<const Bytef*>(header.data()), static_cast<uInt>(header.size()));
    header += static_cast<char>(crc & 0xff);
    header += static_cast<char>((crc >> 8) & 0xff);
    return header + body.substr(10);
}

class GzipInflaterTest : public testing::TestWithParam<InflateBackend> {};

TEST_P(GzipInflaterTest, RealGzipDecodesAtAnySplitOfTheBody) {
    // 1,048,593 bytes, an odd length, so an output piece of even size cannot divide it and the
    // last piece comes out short.
    const std::string content = GameLikeContent((1 << 20) + 17);
    const std::string body = GzipProgram(content);
    for (size_t maxPiece : {size_t(70000), size_t(16384), size_t(1000)}) {
        // maxPiece also serves as the seed, giving each limit its own splits. The expected number
        // of pieces is the length divided by kOutputPiece, rounded up: 10 bytes in pieces of 4
        // would make (10 + 3) / 4 = 3.
        const Decoded decoded = Stream(GetParam(), body, maxPiece, static_cast<uint32_t>(maxPiece));
        EXPECT_EQ(InflateStatus::kEnd, decoded.status) << maxPiece;
        EXPECT_TRUE(content == decoded.output) << maxPiece << ": " << decoded.output.size();
        // Small chunks of body still make output pieces as large as they can be.
        EXPECT_EQ((content.size() + GzipInflater::kOutputPiece - 1) / GzipInflater::kOutputPiece,
                  decoded.pieces);
    }
    // Byte by byte and in threes, where a header's name field arrives split over calls.
    for (const std::string& small : {std::string("<HaldenPatcher/>"), GameLikeContent(20000)}) {
        for (size_t maxPiece : {size_t(1), size_t(3)}) {
            const Decoded decoded = Stream(GetParam(), GzipProgram(small), maxPiece, 1);
            EXPECT_EQ(InflateStatus::kEnd, decoded.status) << maxPiece;
            EXPECT_TRUE(small == decoded.output) << maxPiece << ": " << decoded.output.size();
        }
    }
}

TEST_P(GzipInflaterTest, VerdictsOnEndsCorruptionAndTrailingData) {
    const std::string content = GameLikeContent(40000);
    const std::string body = testing_support::Gzip(content);
    const std::string second = "second member";
    // The trailer is the last eight bytes, CRC-32 then length, four each. So size - 8 hits the
    // first CRC byte and size - 2 the third length byte, and the compressed data stays intact.
    auto flipped = [&body](size_t offset, uint8_t mask) {
        std::string copy = body;
        copy[offset] = static_cast<char>(copy[offset] ^ mask);
        return copy;
    };
    auto header = [&body](uint8_t method, uint8_t flags) {
        std::string copy = body;
        copy[2] = static_cast<char>(method);
        copy[3] = static_cast<char>(flags);
        return copy;
    };
    // The low three bits of 0x07 are a final-block flag and block type 3, which deflate reserves.
    // The zeros after it give the decoder enough input to judge the block instead of waiting for
    // more.
    const std::string invalidBlock = body.substr(0, 10) + "\x07" + std::string(20, '\0');
    // What follows a complete member decides the verdict. Bytes that cannot start another member
    // are trailing data, a lone 0x1f might still be one and so counts as truncated, and a full
    // magic commits to a second member, whose bad header is then corrupt.
    struct Case {
        const char* name;
        std::string body;
        InflateStatus status;
        std::string output;  // what must have come out; "?" for any prefix of content
    } cases[] = {
        {"one member", body, InflateStatus::kEnd, content},
        {"empty content", testing_support::Gzip(""), InflateStatus::kEnd, ""},
        {"every header field", WithEveryHeaderField(body), InflateStatus::kEnd, content},
        {"two members", body + testing_support::Gzip(second), InflateStatus::kEnd,
         content + second},
        {"empty body", "", InflateStatus::kTruncated, ""},
        {"magic only", body.substr(0, 2), InflateStatus::kTruncated, ""},
        {"cut in the header", body.substr(0, 7), InflateStatus::kTruncated, ""},
        {"cut in the data", body.substr(0, body.size() / 2), InflateStatus::kTruncated, "?"},
        {"cut in the trailer", body.substr(0, body.size() - 1), InflateStatus::kTruncated, "?"},
        {"second member cut short", body + body.substr(0, 30), InflateStatus::kTruncated, "?"},
        {"crc wrong", flipped(body.size() - 8, 1), InflateStatus::kBadCheck, "?"},
        {"length wrong", flipped(body.size() - 2, 1), InflateStatus::kBadCheck, "?"},
        {"method not deflate", header(7, 0), InflateStatus::kCorrupt, ""},
        {"reserved flag", header(8, 0x20), InflateStatus::kCorrupt, ""},
        {"invalid block type", invalidBlock, InflateStatus::kCorrupt, ""},
        {"plain body", "plain text, not gzip", InflateStatus::kNotGzip, ""},
        {"trailing garbage", body + "garbage", InflateStatus::kTrailingData, content},
        {"trailing zeros", body + std::string(512, '\0'), InflateStatus::kTrailingData, content},
        {"trailing half magic", body + "\x1f", InflateStatus::kTruncated, content},
        {"second magic, then garbage", body + "\x1f\x8bzz", InflateStatus::kCorrupt, content},
    };
    for (const Case& c : cases) {
        // The first limit allows the whole body in one call; the second forces splits inside
        // headers and trailers.
        for (size_t maxPiece : {c.body.size() + 1, size_t(7)}) {
            const Decoded decoded = Stream(GetParam(), c.body, maxPiece, 3);
            EXPECT_EQ(c.status, decoded.status) << c.name << " in pieces up to " << maxPiece << ": "
                                                << InflateStatusText(decoded.status);
            if (c.output == "?") {
                // How much was delivered before the verdict is left open, but every byte must
                // match. Output longer than content fails, since substr stops at its end.
                EXPECT_EQ(content.substr(0, decoded.output.size()), decoded.output) << c.name;
            } else {
                EXPECT_TRUE(c.output == decoded.output) << c.name << ": " << decoded.output.size();
            }
        }
    }
}

TEST_P(GzipInflaterTest, RefusedOutputStopsAndEveryLaterCallKeepsTheVerdict) {
    const std::string body = testing_support::Gzip(std::string(500000, 'z'));
    GzipInflater inflater(GetParam());
    size_t pieces = 0;
    // Accepts the first piece and refuses the second, so the body must decode to more than one
    // piece; 500,000 bytes are meant to ensure that.
    const auto refuseSecond = [&pieces](const uint8_t*, size_t) { return ++pieces < 2; };
    EXPECT_EQ(InflateStatus::kOutputFailed, inflater.Feed(body.data(), body.size(), refuseSecond));
    EXPECT_EQ(2u, pieces);
    EXPECT_EQ(InflateStatus::kOutputFailed, inflater.Feed(body.data(), body.size(), refuseSecond));
    EXPECT_EQ(InflateStatus::kOutputFailed, inflater.Finish(refuseSecond));
    // Still two: once output was refused, neither the repeated Feed nor Finish called the sink
    // again.
    EXPECT_EQ(2u, pieces);
}

std::vector<InflateBackend> Backends() {
    GzipInflater fastest;
    // When the default inflater already runs on zlib, listing kFastest as well would only run the
    // same decoder twice.
    if (std::string(fastest.BackendName()) == "zlib") {
        return {InflateBackend::kZlib};
    }
    return {InflateBackend::kFastest, InflateBackend::kZlib};
}

INSTANTIATE_TEST_SUITE_P(Backends, GzipInflaterTest, testing::ValuesIn(Backends()),
                         [](const testing::TestParamInfo<InflateBackend>& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, so "isa-l" loses its dash.
                             return std::string(info.param == InflateBackend::kZlib ? "zlib"
                                                : GzipInflater().BackendName() ==
                                                        std::string("isa-l")
                                                    ? "isal"
                                                    : "fastest");
                         });

}  // namespace
