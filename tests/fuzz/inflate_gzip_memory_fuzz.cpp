// Bodies of memory downloads come from the network: the gzip decoder must take any bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "patcher/transfer/http_get.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> destination(64 * 1024);
    uint32_t produced = 0;
    InflateGzipMemory(destination.data(), static_cast<uint32_t>(destination.size()), data,
                      static_cast<uint32_t>(size), &produced);
    return 0;
}
