#include "publish/gzip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>

namespace publish {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // deflate window plus the gzip wrapper
constexpr int kMemoryLevel = 8;
constexpr size_t kChunk = 1 << 16;

}  // namespace

std::optional<std::string> Gzip(std::string_view bytes, int level) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::nullopt;
    }
    // zlib writes no name and a zero time unless given a header; the OS byte is its build's
    // constant, the same on every machine of one platform.
    std::string out;
    out.resize(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    const size_t written = out.size() - stream.avail_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        return std::nullopt;
    }
    out.resize(written);
    return out;
}

std::optional<std::string> Gunzip(std::string_view bytes, size_t limit) {
    if (limit == 0) {
        limit = SIZE_MAX;
    }
    std::string out;
    size_t at = 0;
    while (at < bytes.size()) {
        z_stream stream{};
        if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) {
            return std::nullopt;
        }
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + at));
        stream.avail_in = static_cast<uInt>(bytes.size() - at);
        int result = Z_OK;
        while (result == Z_OK) {
            const size_t before = out.size();
            if (before >= limit) {
                result = Z_BUF_ERROR;
                break;
            }
            const size_t room = std::min(kChunk, limit - before);
            out.resize(before + room);
            stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
            stream.avail_out = static_cast<uInt>(room);
            result = inflate(&stream, Z_NO_FLUSH);
            out.resize(before + room - stream.avail_out);
        }
        at = bytes.size() - stream.avail_in;
        inflateEnd(&stream);
        if (result != Z_STREAM_END) {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace publish
