// The body shared by the fuzz targets of the streaming delta decoders: arbitrary bytes as delta
// data, against a reference whose size the first two bytes choose and for a new version whose
// size the next two choose. Aborts when the decoder hands out more than the new version's size,
// reports more consumed bytes than it was given, or answers that it is done short of the size.
// (Reads outside the reference are caught by the address sanitizer the fuzz build runs under.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "patcher/files/delta_zstd.h"

// decode(data, size, reference, referenceSize, newSize, sink) as the decoders declare it.
template <typename Decode>
int FuzzDeltaDecoder(const uint8_t* data, size_t size, Decode decode) {
    constexpr size_t kPrefixBytes = 4;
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
    const ZstdDeltaResult result =
        decode(data + kPrefixBytes, size - kPrefixBytes, reference.data(), reference.size(),
               newSize, [&](const uint8_t*, size_t length, size_t consumed) {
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
