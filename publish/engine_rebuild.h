// Rebuilding a file from delta data with the engine's own delta reader, so that a delta is
// published only when the engine rebuilds the new file from it exactly. The one place of the
// tool that uses the engine's code. Pure function over borrowed bytes; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace publish {

// The bytes the engine writes for delta against reference; empty when the engine's reader
// refuses the data (malformed, or a copy outside the reference).
std::optional<std::string> RebuildWithEngine(std::string_view reference, std::string_view delta);

}  // namespace publish
