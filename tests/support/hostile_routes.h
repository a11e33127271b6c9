// Answers of a hostile patch server for the fault server (fault_server.h): gzip bombs made on the
// fly, bodies without end, drips at a chosen rate, silence. Nothing large is ever held in memory:
// a 10 GB bomb is about 10 MB on the wire, produced piece by piece as the peer reads it.
// Routes are plain values; build them on any thread and hand them to FaultServer::Set.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace testing_support
