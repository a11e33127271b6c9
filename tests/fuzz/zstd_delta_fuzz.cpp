// Feeds arbitrary bytes to the zstd delta decoder as delta data, against a reference whose size
// the first two bytes choose and for a new version whose size the next two choose. Checks that
// the decoder never hands out more than the new version's size, and hands out exactly that
// much when it answers that it is done.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "patcher/files/delta_zstd.h"

namespace {

constexpr size_t kPrefixBytes = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kPrefixBytes) {
        return 0;
    }
    const size_t referenceSize = (size_t{data[0]} << 8 | data[1]) & 0x3fff;
    const uint64_t newSize = uint64_t{data[2]} << 8 | data[3];
    std::vector<uint8_t> reference(referenceSize);
    for (size_t i = 0; i < reference.size(); ++i) {
        reference[i] = static_cast<uint8_t>(i * 31 + (i >> 7));
    }
    uint64_t written = 0;
    const ZstdDeltaResult result = DecodeZstdDelta(
        data + kPrefixBytes, size - kPrefixBytes, reference.data(), reference.size(), newSize,
        [&](const uint8_t*, size_t length, size_t consumed) {
            written += length;
            if (written > newSize || consumed > size - kPrefixBytes) {
                std::abort();
            }
            return true;
        });
    if (result == ZstdDeltaResult::kDone && written != newSize) {
        std::abort();
    }
    return 0;
}
