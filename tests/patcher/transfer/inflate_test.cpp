// InflateGzipMemory: the one-pass gzip decoder of memory downloads.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "patcher/transfer/http_get.h"
#include "tests/support/temp_dir.h"

namespace {

std::string RawDeflate(const std::string& data) {
    z_stream stream{};
    EXPECT_EQ(Z_OK, deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY));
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
    std::string member = {'\x1f', '\x8b', 8, 0x02 | 0x04 | 0x08 | 0x10, 0, 0, 0, 0, 0, 3};
    member += std::string(
        "\x04\x00"
        "abcd",
        6);  // extra field of four bytes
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

Result Inflate(const std::string& source, uint32_t room) {
    std::vector<uint8_t> destination(room + 1, 0);
    uint32_t produced = 12345;
    const int code =
        InflateGzipMemory(destination.data(), room, reinterpret_cast<const uint8_t*>(source.data()),
                          static_cast<uint32_t>(source.size()), &produced);
    return {code, std::string(reinterpret_cast<char*>(destination.data()), produced)};
}

TEST(InflateGzipMemoryTest, DecodesMembersAndReportsWhatItProduced) {
    const std::string text = "<HaldenPatcher>" + std::string(5000, 'x') + "</HaldenPatcher>";
    const std::string gzip = testing_support::Gzip(text);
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
        {"empty source", "", 100, Z_BUF_ERROR, ""},
        {"header cut short", gzip.substr(0, 5), 100, Z_BUF_ERROR, ""},
        {"not compressed", "plain text, not gzip", 100, Z_DATA_ERROR, ""},
    };
    for (const Case& c : cases) {
        const Result result = Inflate(c.source, c.room);
        EXPECT_EQ(c.code, result.code) << c.name;
        EXPECT_TRUE(c.output == result.output) << c.name << ": " << result.output.size();
    }
}

TEST(InflateGzipMemoryTest, TruncatedStreamKeepsWhatWasDecoded) {
    const std::string text(100000, 'y');
    const std::string gzip = testing_support::Gzip(text);
    const Result result = Inflate(gzip.substr(0, gzip.size() / 2), 200000);
    EXPECT_EQ(Z_BUF_ERROR, result.code);
    EXPECT_LT(0u, result.output.size());
    EXPECT_EQ(std::string(result.output.size(), 'y'), result.output);
}

}  // namespace
