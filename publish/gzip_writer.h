// Gzip streams for the served files: deterministic bytes (no name, no time, fixed OS byte) so
// that the same input always publishes the same output, and Gunzip for reading a release back.
// Pure functions over borrowed bytes; any thread. zlib is called only inside, never across a
// callback of ours.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace publish {

constexpr int kDataCompressionLevel = 6;
constexpr int kSmallCompressionLevel = 9;

// One gzip member of bytes at level (1..9); data above 1 MiB is compressed on every core.
// Empty when zlib fails (out of memory).
std::optional<std::string> Gzip(std::string_view bytes, int level);
// The decompressed bytes of one or more gzip members; empty on damaged data or when the result
// would exceed limit (0: no limit).
std::optional<std::string> Gunzip(std::string_view bytes, size_t limit);

}  // namespace publish
