// Feeds arbitrary bytes to the delta command reader as delta data, rebuilding into memory from a
// reference whose size the header's first, otherwise unused, word chooses. Checks that every
// command handed out lies inside the data and the reference, and that the reader agrees with
// itself about where the data is malformed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "patcher/files/delta_commands.h"

namespace {

// Keeps the rebuilt output small whatever the counts say.
constexpr uint64_t kMaxOutput = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t referenceSize = 0;
    if (size >= 4) {
        referenceSize = (uint32_t{data[0]} << 8 | data[1]) & 0x0fff;
    }
    std::vector<uint8_t> reference(referenceSize);
    for (size_t i = 0; i < reference.size(); ++i) {
        reference[i] = static_cast<uint8_t>(i * 31);
    }

    DeltaCommandReader reader(data, size, referenceSize);
    std::vector<uint8_t> output;
    DeltaCommand command;
    DeltaStep step;
    size_t previous = reader.Consumed();
    while ((step = reader.Next(&command)) == DeltaStep::Command) {
        if (reader.Consumed() <= previous || reader.Consumed() > size) {
            std::abort();
        }
        previous = reader.Consumed();
        if (command.literal) {
            if (command.bytes < data || command.bytes + command.length > data + size) {
                std::abort();
            }
        } else if (uint64_t{command.offset} + command.length > referenceSize) {
            std::abort();
        }
        if (output.size() + command.length > kMaxOutput) {
            continue;
        }
        const uint8_t* from = command.literal ? command.bytes : reference.data() + command.offset;
        output.insert(output.end(), from, from + command.length);
    }
    if (step == DeltaStep::Malformed && reader.Next(&command) != DeltaStep::Malformed) {
        std::abort();
    }
    if ((step == DeltaStep::End) != IsWellFormedDelta(data, size, referenceSize)) {
        std::abort();
    }
    return 0;
}
