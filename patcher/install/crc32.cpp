#include "patcher/install/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#ifdef CROWNFALL_HAVE_ISAL
#include <isa-l/crc.h>
#endif

uint32_t Crc32::Extend(uint32_t crc, const void* data, size_t length) {
    if (length == 0) {
        return crc;  // zlib answers its start value for a null buffer, whatever crc was
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
#ifdef CROWNFALL_HAVE_ISAL
    return crc32_gzip_refl(crc, bytes, length);
#else
    // zlib takes at most 4 GiB less one byte a call.
    uLong value = crc;
    while (length > 0) {
        const size_t part = std::min<size_t>(length, std::numeric_limits<uInt>::max());
        value = crc32(value, bytes, static_cast<uInt>(part));
        bytes += part;
        length -= part;
    }
    return static_cast<uint32_t>(value);
#endif
}

uint32_t Crc32::Combine(uint32_t first, uint32_t second, uint64_t secondLength) {
    return static_cast<uint32_t>(
        crc32_combine64(first, second, static_cast<z_off64_t>(secondLength)));
}

const char* Crc32::Backend() {
#ifdef CROWNFALL_HAVE_ISAL
    return "isa-l";
#else
    return "zlib";
#endif
}
