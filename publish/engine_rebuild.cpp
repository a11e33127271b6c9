#include "publish/engine_rebuild.h"

#include <cstdint>

#include "patcher/files/delta_commands.h"

namespace publish {

std::optional<std::string> RebuildWithEngine(std::string_view reference, std::string_view delta) {
    const auto* data = reinterpret_cast<const uint8_t*>(delta.data());
    if (!IsWellFormedDelta(data, delta.size(), reference.size())) {
        return std::nullopt;
    }
    DeltaCommandReader reader(data, delta.size(), reference.size());
    std::string out;
    DeltaCommand command;
    DeltaStep step;
    while ((step = reader.Next(&command)) == DeltaStep::Command) {
        if (command.literal) {
            out.append(reinterpret_cast<const char*>(command.bytes), command.length);
        } else {
            out.append(reference.substr(command.offset, command.length));
        }
    }
    if (step != DeltaStep::End) {
        return std::nullopt;
    }
    return out;
}

}  // namespace publish
