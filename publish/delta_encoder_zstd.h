// The zstd delta encoder: the new version of a file compressed as one zstd frame whose history
// starts with the whole old version (a referenced prefix), with long-distance matching and a
// window that lets every byte of the new version reach back to the start of the old one. The
// engine's zstd delta decoder takes it. Pure function over borrowed bytes; any thread, no
// shared state; deterministic for the same input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace publish {

// zstd's level 19: the strongest level short of the ultra levels, whose windows and memory the
// window chosen here already gives.
constexpr int kZstdDeltaLevel = 19;

// The delta data, or nothing when zstd fails (out of memory). Both inputs must be below 2 GiB.
std::optional<std::string> EncodeZstdDelta(std::string_view oldBytes, std::string_view newBytes,
                                           int level = kZstdDeltaLevel);

}  // namespace publish
