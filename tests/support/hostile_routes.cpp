/*
 * Builds routes for answers that strain a download client: gzip data that inflates enormously,
 * bodies without end, slow drips, faulty range replies and plain silence. Large bodies are
 * produced piece by piece from the offset already sent, so the generators hold no position of
 * their own. Their data sits behind shared pointers to const, which lets the route copies of
 * parallel connections use one instance. RangeRoute does keep state, a log under its own mutex,
 * whose length also selects the next scripted answer.
 */
#include "tests/support/hostile_routes.h"

#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace testing_support {
namespace {

constexpr size_t kSegmentInflated = 1 << 20;
// Segments per piece handed to the connection: about 64 KiB on the wire.
constexpr uint64_t kSegmentsPerPiece = 64;
constexpr size_t kEndlessPiece = 64 * 1024;

// A deflate stream of zeros in 1 MiB segments, each ended with a full flush so that every segment
// after the first compresses to the same bytes: the stream is those bytes repeated.
struct Bomb {
    std::string head;     // gzip header and the first segment
    std::string segment;  // every further whole segment
    std::string tail;     // the last part segment, the end of the stream and the gzip trailer
    // Counts all whole segments, including the one in head, so segment itself is sent one time
    // fewer.
    uint64_t segments = 0;

    uint64_t size() const {
        // For 3 segments this is head, twice segment, and tail.
        return head.size() + (segments > 1 ? (segments - 1) * segment.size() : 0) + tail.size();
    }
};

// Feeds zeros to the running stream and returns what comes out. A completely filled buffer means
// more output may be pending, so the loop ends at the first one left partly empty. With zeros 0
// and Z_FINISH it just closes the stream.
std::string Deflate(z_stream* stream, size_t zeros, int flush) {
    std::string input(zeros, '\0');
    std::string output;
    stream->next_in = reinterpret_cast<Bytef*>(input.data());
    stream->avail_in = static_cast<uInt>(input.size());
    char buffer[16384];
    do {
        stream->next_out = reinterpret_cast<Bytef*>(buffer);
        stream->avail_out = sizeof buffer;
        deflate(stream, flush);
        output.append(buffer, sizeof buffer - stream->avail_out);
    } while (stream->avail_out == 0);
    return output;
}

// Lowest byte first, as the gzip trailer requires: 0x01020304 is stored as 04 03 02 01.
void AppendLittleEndian(std::string* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::shared_ptr<const Bomb> MakeBomb(uint64_t inflatedBytes) {
    auto bomb = std::make_shared<Bomb>();
    z_stream stream{};
    // Negative window bits select raw deflate without header or trailer. Both are written by hand
    // here, because zlib sees only a few of the segments and could not compute the checksum of the
    // repeated stream.
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // 2.5 MiB, for instance, splits into 2 whole segments and a rest of 524288 bytes.
    const uint64_t whole = inflatedBytes / kSegmentInflated;
    const size_t rest = static_cast<size_t>(inflatedBytes % kSegmentInflated);
    // The explicit length is needed because the header contains zero bytes, at which a plain C
    // string would end.
    bomb->head = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    if (whole > 0) {
        bomb->head += Deflate(&stream, kSegmentInflated, Z_FULL_FLUSH);
        bomb->segment = Deflate(&stream, kSegmentInflated, Z_FULL_FLUSH);
        // Repeating the bytes is only right when the compressor comes back to the same state.
        if (Deflate(&stream, kSegmentInflated, Z_FULL_FLUSH) != bomb->segment)
            throw std::runtime_error("deflate segments differ");
        bomb->segments = whole;
    }
    // The segments deflated beyond the first are not sent as such: the tail starts from the
    // state every repeat ends in.
    bomb->tail = Deflate(&stream, rest, Z_FINISH);
    deflateEnd(&stream);

    std::string zeros(kSegmentInflated, '\0');
    const uLong segmentCrc =
        crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kSegmentInflated);
    // The checksum of the full inflated data is put together from that of one segment, with one
    // combine step per segment, so nothing but a single MiB of zeros is ever hashed for them.
    uLong crc = crc32(0, Z_NULL, 0);
    for (uint64_t i = 0; i < whole; ++i)
        crc = crc32_combine(crc, segmentCrc, kSegmentInflated);
    // The rest is shorter than a segment, so the same buffer of zeros covers it; a rest of 0
    // leaves the checksum unchanged.
    crc = crc32_combine(crc, crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), rest), rest);
    AppendLittleEndian(&bomb->tail, static_cast<uint32_t>(crc));
    // The trailer holds the length modulo 2^32, which the cast provides: 5 GiB is stored as 1 GiB.
    AppendLittleEndian(&bomb->tail, static_cast<uint32_t>(inflatedBytes));
    return bomb;
}

// The piece of the bomb's stream that starts at offset sent; false with the last one.
bool BombPiece(const Bomb& bomb, uint64_t sent, std::string* piece) {
    // Relies on sent lying on a piece boundary, which holds as long as callers pass the total of
    // the pieces received so far.
    if (sent == 0) {
        *piece = bomb.head;
        return bomb.segments > 1 || !bomb.tail.empty();
    }
    const uint64_t repeated = bomb.segments > 1 ? (bomb.segments - 1) * bomb.segment.size() : 0;
    const uint64_t done = sent - bomb.head.size();
    if (done < repeated) {
        // Of 100 repeats the first call yields 64 and the next 36; after that the tail follows.
        uint64_t count = std::min(kSegmentsPerPiece, (repeated - done) / bomb.segment.size());
        for (uint64_t i = 0; i < count; ++i)
            *piece += bomb.segment;
        return true;
    }
    *piece = bomb.tail;
    return false;
}

}  // namespace

Route GzipBomb(uint64_t inflatedBytes) {
    std::shared_ptr<const Bomb> bomb = MakeBomb(inflatedBytes);
    Route route = Route::Ok("");
    route.mode = Route::Mode::Generated;
    route.contentLength = static_cast<int64_t>(bomb->size());
    // The captured pointer keeps the bomb alive as long as any copy of the route exists.
    route.generate = [bomb](uint64_t sent, std::string* piece) {
        return BombPiece(*bomb, sent, piece);
    };
    return route;
}

uint64_t GzipBombSize(uint64_t inflatedBytes) {
    return MakeBomb(inflatedBytes)->size();
}

std::string GzipBombPrefix(uint64_t inflatedBytes, size_t limit) {
    std::shared_ptr<const Bomb> bomb = MakeBomb(inflatedBytes);
    std::string bytes;
    // The bytes collected so far double as the stream offset. Pieces are taken whole, so the
    // result may overshoot the limit and is trimmed afterwards.
    for (bool more = true; more && bytes.size() < limit;) {
        std::string piece;
        more = BombPiece(*bomb, bytes.size(), &piece);
        bytes += piece;
    }
    bytes.resize(std::min<size_t>(bytes.size(), limit));
    return bytes;
}

Route Endless(int64_t claimedLength) {
    Route route = Route::Ok("");
    route.mode = Route::Mode::Generated;
    // Only announced: the generator ignores it and keeps going past it. A negative value leaves
    // Content-Length out.
    route.contentLength = claimedLength;
    auto pattern = std::make_shared<const std::string>(PatternBody(kEndlessPiece));
    route.generate = [pattern](uint64_t, std::string* piece) {
        *piece = *pattern;
        // Never reports completion, so sending ends only when the client goes away or the server
        // stops.
        return true;
    };
    return route;
}

Route DripAtRate(std::string body, int bytesPerSecond) {
    // At least 1, since the rate is a divisor below.
    const int rate = std::max(bytesPerSecond, 1);
    // Aims at ten steps a second, with no step under one byte.
    const size_t step = static_cast<size_t>(std::max(rate / 10, 1));
    // An empty body stands for the endless pattern, sent at the same rate.
    Route route = body.empty() ? Endless() : Route::Ok("");
    if (!body.empty()) {
        route.mode = Route::Mode::Generated;
        route.contentLength = static_cast<int64_t>(body.size());
        auto shared = std::make_shared<const std::string>(std::move(body));
        route.generate = [shared](uint64_t, std::string* piece) {
            *piece = *shared;
            return false;
        };
    }
    route.sendBytes = step;
    // Derived from the rounded step to keep the rate: 25 bytes a second gives 2 bytes every 80 ms,
    // and 5 gives 1 byte every 200 ms.
    route.intervalMillis = static_cast<int>(step * 1000 / static_cast<size_t>(rate));
    return route;
}

namespace {

// The value of a request header, "" when absent; the name is matched without regard to case.
std::string HeaderValue(const std::string& head, std::string_view name) {
    // Starts at the end of the request line, so that line is never taken for a header.
    size_t line = head.find("\r\n");
    while (line != std::string::npos && line + 2 < head.size()) {
        const size_t start = line + 2;
        const size_t end = head.find("\r\n", start);
        const std::string text = head.substr(start, end - start);
        const size_t colon = text.find(':');
        // The colon must stand right after the name, so asking for Range does not match Range-Unit
        // or If-Range.
        if (colon == name.size() && strncasecmp(text.c_str(), name.data(), name.size()) == 0) {
            size_t value = colon + 1;
            while (value < text.size() && text[value] == ' ')
                ++value;
            return text.substr(value);
        }
        line = end;
    }
    return "";
}

// Past its end the list repeats its last entry: index 5 in a list of two gives the second. The
// list must not be empty, or the size minus 1 would wrap around.
template <typename T>
const T& Entry(const std::vector<T>& entries, size_t index) {
    return entries[std::min(index, entries.size() - 1)];
}

}  // namespace

Route RangeRoute(std::string body, RangeOptions options, std::shared_ptr<RangeLog> log) {
    auto shared = std::make_shared<const std::string>(std::move(body));
    Route route;
    route.answer = [shared, options, log](const std::string& head) {
        size_t index = 0;
        {
            std::lock_guard<std::mutex> lock(log->mutex);
            // The number of answers logged so far picks the entity tag and the cut for this one,
            // so a script can change them between attempts.
            index = log->answers.size();
        }
        const std::string& etag = Entry(options.etags, index);
        const std::string range = HeaderValue(head, "Range");
        const std::string ifRange = HeaderValue(head, "If-Range");
        uint64_t from = 0;
        bool partial = false;
        // An If-Range that matches neither the tag nor the date means the client's copy is
        // outdated, so the full body is sent, unless the options say to ignore that.
        if (range.rfind("bytes=", 0) == 0 && !options.ignoreRanges &&
            (options.ignoreIfRange || ifRange.empty() || ifRange == etag ||
             (!options.lastModified.empty() && ifRange == options.lastModified))) {
            // Only the start is read: "bytes=400-499" is answered from 400 onwards. A start at or
            // beyond the end of the body gets the full body with 200.
            from = std::strtoull(range.c_str() + 6, nullptr, 10);
            partial = from < shared->size();
        }
        if (partial && options.refuseRanges) {
            Route answer = Route::Status(416, "");
            answer.headers.emplace_back("Content-Range",
                                        "bytes */" + std::to_string(shared->size()));
            std::lock_guard<std::mutex> lock(log->mutex);
            log->answers.push_back({416, from, 0, true});
            return answer;
        }
        // With 1000 bytes, a start of 400, startShift 10 and endShort 5, the answer covers bytes
        // 410 to 994, which is 585 bytes. The cap keeps a shifted start inside the body.
        const uint64_t first =
            partial ? std::min<uint64_t>(from + options.startShift, shared->size() - 1) : 0;
        // For an empty body this wraps around, but last + 1 - first below comes back to 0.
        const uint64_t last = shared->size() - 1 - (partial ? options.endShort : 0);
        const std::string rest = shared->substr(first, last + 1 - first);
        const int64_t cut = Entry(options.cutAfter, index);
        // A cut answer still announces the full length of rest. Both factories set status 200, so
        // the real one is assigned afterwards.
        Route answer = cut >= 0 ? Route::CutOff(rest, static_cast<size_t>(cut)) : Route::Ok(rest);
        answer.status = partial ? 206 : 200;
        if (!etag.empty())
            answer.headers.emplace_back("ETag", etag);
        if (!options.lastModified.empty())
            answer.headers.emplace_back("Last-Modified", options.lastModified);
        if (partial) {
            // A claimed total puts a false size into Content-Range while the body sent stays the
            // same.
            const int64_t total = options.claimedTotal >= 0 ? options.claimedTotal
                                                            : static_cast<int64_t>(shared->size());
            answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                             std::to_string(last) + "/" +
                                                             std::to_string(total));
        }
        std::lock_guard<std::mutex> lock(log->mutex);
        // Logged before the server sends anything, so the byte count is what the route intends to
        // send, not what the client received.
        log->answers.push_back({answer.status, first,
                                cut >= 0 ? std::min<uint64_t>(cut, rest.size()) : rest.size(),
                                !range.empty()});
        return answer;
    };
    return route;
}

Route Silence() {
    Route route;
    route.mode = Route::Mode::Silent;
    return route;
}

}  // namespace testing_support
