// Rebuilding a file from delta data with the engine's own delta reader, so that a delta is
// published only when the engine rebuilds the new file from it exactly. The one place of the
// tool that uses the engine's code. Pure function over borrowed bytes; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "patcher/files/delta_format.h"

namespace publish {

// The bytes the engine writes for delta against reference; empty when the engine's reader
// refuses the data (malformed, or a copy outside the reference). A zstd delta is decoded for a
// new version of newSize bytes, the size its manifest entry gives.
std::optional<std::string> RebuildWithEngine(std::string_view reference, std::string_view delta,
                                             DeltaFormat format = DeltaFormat::kCopyInsert,
                                             uint64_t newSize = 0);

}  // namespace publish
