// Delta encoder: finds the parts of a new version of a file that already occur in an old one and
// writes the copy/insert commands that rebuild the new version from the old (the format the
// engine's delta reader takes: 8-byte header, then big-endian signed counts with an offset or
// literal bytes). Pure function over borrowed bytes; any thread, no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace publish {

struct DeltaOptions {
    // Candidates looked at per position of the new file; more finds better matches, slower.
    int chainDepth = 64;
    // Shortest run worth a copy command when it starts a new place in the old file, and when it
    // continues at the same displacement as the copy before it (cheaper to find, same cost).
    uint32_t minimumMatch = 16;
    uint32_t minimumContinuation = 12;
};

// The delta data that rebuilds newBytes from oldBytes. Both must be below 2 GiB.
std::string EncodeDelta(std::string_view oldBytes, std::string_view newBytes,
                        const DeltaOptions& options = {});

}  // namespace publish
