/*
 * Turns a delta back into file bytes with the decoder that its format names. Zstd and approximate
 * deltas go through RebuildMapped, which gathers the pieces a decoder hands to its callback;
 * copy/insert deltas are checked as a whole and then replayed command by command. On every path
 * the collected bytes are returned only when the decoder reports a complete end, so a partial
 * rebuild is dropped.
 */
#include "publish/engine_rebuild.h"

#include <cstdint>

#include "patcher/files/delta_approx.h"
#include "patcher/files/delta_commands.h"
#include "patcher/files/delta_zstd.h"

namespace publish {

namespace {

std::optional<std::string> RebuildMapped(std::string_view reference, std::string_view delta,
                                         uint64_t newSize, DeltaFormat format) {
    std::string out;
    // Every format except kApprox falls to the zstd decoder here, so the caller has to sort out
    // other formats first.
    const auto decode = format == DeltaFormat::kApprox ? DecodeApproxDelta : DecodeZstdDelta;
    const ZstdDeltaResult result =
        decode(reinterpret_cast<const uint8_t*>(delta.data()), delta.size(),
               reinterpret_cast<const uint8_t*>(reference.data()), reference.size(), newSize,
               [&](const uint8_t* bytes, size_t length, size_t) {
                   out.append(reinterpret_cast<const char*>(bytes), length);
                   return true;
               });
    if (result != ZstdDeltaResult::kDone) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<std::string> RebuildWithEngine(std::string_view reference, std::string_view delta,
                                             DeltaFormat format, uint64_t newSize) {
    if (format == DeltaFormat::kZstd || format == DeltaFormat::kApprox) {
        return RebuildMapped(reference, delta, newSize, format);
    }
    if (format != DeltaFormat::kCopyInsert) {
        return std::nullopt;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(delta.data());
    // newSize plays no part from here on: the length of the result comes from the commands alone.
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
    // The loop also ends on a step that is neither a command nor the end.
    if (step != DeltaStep::End) {
        return std::nullopt;
    }
    return out;
}

}  // namespace publish
