// Answers of a hostile patch server for the fault server (fault_server.h): gzip bombs made on the
// fly, bodies without end, drips at a chosen rate, silence. Nothing large is ever held in memory:
// a 10 GB bomb is about 10 MB on the wire, produced piece by piece as the peer reads it.
// Routes are plain values; build them on any thread and hand them to FaultServer::Set.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fault_server.h"

namespace testing_support {

// A gzip body that inflates to inflatedBytes zero bytes, with a correct CRC and length trailer,
// and a Content-Length of its compressed size. About 1 KiB on the wire per MiB inflated.
Route GzipBomb(uint64_t inflatedBytes);
// The compressed size GzipBomb(inflatedBytes) sends.
uint64_t GzipBombSize(uint64_t inflatedBytes);
// The first `limit` bytes of GzipBomb(inflatedBytes) (for tests that inflate without a server).
std::string GzipBombPrefix(uint64_t inflatedBytes, size_t limit);

// Pattern bytes for ever, without Content-Length (or claiming claimedLength when not negative);
// it ends only when the peer goes away or the server stops.
Route Endless(int64_t claimedLength = -1);
// body at about bytesPerSecond (at least one byte a step), with its Content-Length; endless when
// body is empty.
Route DripAtRate(std::string body, int bytesPerSecond);
// Accepts the request and never answers.
Route Silence();

// A file served with a validator and byte ranges ("Range: bytes=N-" guarded by If-Range), and
// the ways a server can get resuming wrong. Answer i (counted from 0) follows the options' entry
// i, or the last entry when there are fewer.
struct RangeOptions {
    std::vector<std::string> etags = {"\"v1\""};  // the ETag of each answer
    std::string lastModified;                     // sent on every answer when not empty
    std::vector<int64_t> cutAfter = {-1};  // body bytes sent before the close; -1: all of them
    bool ignoreRanges = false;             // always 200 with the whole body
    bool ignoreIfRange = false;            // 206 for any Range, whatever the validator
    int64_t claimedTotal = -1;             // the total a Content-Range names, when not -1
    uint64_t startShift = 0;               // a 206 starts this many bytes after the one asked for
    uint64_t endShort = 0;                 // a 206 ends this many bytes before the body does
    bool refuseRanges = false;             // 416 for every range it would have served
};
// What a range route answered, in order, shared with the test.
struct RangeLog {
    struct Answer {
        int status = 0;
        uint64_t from = 0;       // the first body byte sent
        uint64_t bodyBytes = 0;  // body bytes sent
        bool askedRange = false;
    };
    std::vector<Answer> Answers() const {
        std::lock_guard<std::mutex> lock(mutex);
        return answers;
    }
    mutable std::mutex mutex;  // guards answers
    std::vector<Answer> answers;
};
Route RangeRoute(std::string body, RangeOptions options, std::shared_ptr<RangeLog> log);

}  // namespace testing_support
