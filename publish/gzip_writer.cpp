/*
 * Packs bytes into gzip and unpacks them again with zlib. Gzip makes data of up to 1 MiB in one
 * zlib pass and hands larger data to GzipInBlocks, where threads deflate fixed blocks
 * independently and the calling thread then joins them in order between a header and a trailer of
 * its own. Gunzip reads one gzip member or several in a row. A failure anywhere gives nullopt, not
 * partial data.
 */
#include "publish/gzip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace publish {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // deflate window plus the gzip wrapper
constexpr int kMemoryLevel = 8;
constexpr size_t kChunk = 1 << 16;
// Large data is compressed in blocks on every core, each primed with the 32 KiB before it (the
// whole deflate window), so the stream costs little more than one made in a single pass. The
// block size is fixed, so the bytes do not depend on the number of cores.
constexpr size_t kParallelBlock = 1 << 19;
constexpr size_t kWindow = 1 << 15;
// Negative window bits make zlib write bare deflate data without header or trailer, so that the
// blocks can be strung together into one stream.
constexpr int kRawWindowBits = -15;
constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

// Raw deflate of one block, ended by a sync flush (a whole number of bytes) or, for the last
// block, by the final block.
bool DeflateBlock(std::string_view block, std::string_view dictionary, bool last, int level,
                  std::string* out) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, kRawWindowBits, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    // The dictionary has to be set before the first deflate call. A decoder needs no copy of it,
    // because its window already holds the same bytes when it reaches this block.
    bool done = dictionary.empty() ||
                deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(dictionary.data()),
                                     static_cast<uInt>(dictionary.size())) == Z_OK;
    // The bound is meant for a single Z_FINISH call; the spare bytes leave room for the sync flush
    // and keep avail_out above zero, as the check below demands.
    out->resize(deflateBound(&stream, static_cast<uLong>(block.size())) + 64);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    stream.avail_in = static_cast<uInt>(block.size());
    stream.next_out = reinterpret_cast<Bytef*>(out->data());
    stream.avail_out = static_cast<uInt>(out->size());
    if (done) {
        const int result = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
        // After a sync flush a full output buffer can mean that more is pending, even with Z_OK,
        // so it counts as failure.
        done = (last ? result == Z_STREAM_END : result == Z_OK) && stream.avail_in == 0 &&
               stream.avail_out > 0;
    }
    out->resize(out->size() - stream.avail_out);
    deflateEnd(&stream);
    return done;
}

void PutLittleEndian(std::string* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out->push_back(static_cast<char>(value >> (8 * i)));
    }
}

std::optional<std::string> GzipInBlocks(std::string_view bytes, int level) {
    // Rounds up: 1,048,577 bytes give three blocks, the last of one byte. The input must not be
    // empty, since without blocks nothing would end the deflate stream.
    const size_t blocks = (bytes.size() + kParallelBlock - 1) / kParallelBlock;
    std::vector<std::string> deflated(blocks);
    std::vector<uint32_t> crcs(blocks);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        // fetch_add gives each index to one thread, which alone writes that slot of deflated and
        // crcs, so neither vector needs a lock.
        for (size_t i; (i = next.fetch_add(1)) < blocks;) {
            const size_t start = i * kParallelBlock;
            const std::string_view block = bytes.substr(start, kParallelBlock);
            // Block 0 gets an empty dictionary; block 1 starts at 524,288 and is primed with the
            // bytes from 491,520 up to there.
            const size_t primed = std::min(start, kWindow);
            crcs[i] = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(block.data()),
                                                  static_cast<uInt>(block.size())));
            if (!DeflateBlock(block, bytes.substr(start - primed, primed), i + 1 == blocks, level,
                              &deflated[i])) {
                failed.store(true);
            }
        }
    };
    // hardware_concurrency may return 0, hence the lower bound of one. The calling thread works
    // too, so the loop below starts one thread fewer.
    const size_t threads =
        std::min<size_t>(blocks, std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> workers;
    for (size_t i = 1; i < threads; ++i) {
        workers.emplace_back(work);
    }
    work();
    // The results may be read only after every worker has been joined.
    for (std::thread& worker : workers) {
        worker.join();
    }
    if (failed.load()) {
        return std::nullopt;
    }
    std::string out(reinterpret_cast<const char*>(kGzipHeader), sizeof kGzipHeader);
    uLong crc = crc32(0, nullptr, 0);
    for (size_t i = 0; i < blocks; ++i) {
        out += deflated[i];
        const size_t length = std::min(kParallelBlock, bytes.size() - i * kParallelBlock);
        // Combining needs the length of the piece being added, which for the last block can be
        // below kParallelBlock, and must follow the order of the blocks.
        crc = crc32_combine(crc, crcs[i], static_cast<z_off_t>(length));
    }
    PutLittleEndian(&out, static_cast<uint32_t>(crc));
    // Gzip stores the size modulo 2^32, so the narrowing cast gives what the format asks for.
    PutLittleEndian(&out, static_cast<uint32_t>(bytes.size()));
    return out;
}

}  // namespace

std::optional<std::string> Gzip(std::string_view bytes, int level) {
    if (bytes.size() > 2 * kParallelBlock) {
        return GzipInBlocks(bytes, level);
    }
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
    // The whole input goes through one call, so any result but Z_STREAM_END means an incomplete
    // file.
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
    // Each round decodes one member with a fresh stream and appends to the same output. Empty
    // input skips the loop and gives an empty string; trailing bytes that are no gzip member fail
    // the whole call.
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
            // A member that has not ended by the time the output holds limit bytes is refused.
            if (before >= limit) {
                result = Z_BUF_ERROR;
                break;
            }
            // With a limit of 100,000 the first round offers 65,536 bytes and the next at most
            // 34,464 if the first was filled.
            const size_t room = std::min(kChunk, limit - before);
            out.resize(before + room);
            stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
            stream.avail_out = static_cast<uInt>(room);
            // Truncated input ends the loop as well: with nothing left to read or write, inflate
            // returns Z_BUF_ERROR.
            result = inflate(&stream, Z_NO_FLUSH);
            out.resize(before + room - stream.avail_out);
        }
        // What inflate left unread begins the next member.
        at = bytes.size() - stream.avail_in;
        inflateEnd(&stream);
        if (result != Z_STREAM_END) {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace publish
