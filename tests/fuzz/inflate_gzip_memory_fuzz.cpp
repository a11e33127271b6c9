// Bodies of memory downloads come from the network: the gzip decoder must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "patcher/transfer/http_get.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string destination;
    InflateGzipMemory(std::string_view(reinterpret_cast<const char*>(data), size), 64 * 1024,
                      &destination);
    return 0;
}
