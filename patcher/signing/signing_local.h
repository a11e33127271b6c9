// Helpers shared by the signing module's sources: libsodium's start, base64 of fixed-size
// fields, line splitting and buffers that wipe themselves. Not part of the module's interface.
#pragma once

#include <sodium/utils.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Runs sodium_init once per process (it is idempotent and thread-safe); false when libsodium
// cannot start, which every caller answers as a failure rather than using it half-ready.
bool SodiumReady();

// Decodes standard base64 with padding into exactly size bytes; false for any other length,
// for characters outside the alphabet and for non-zero padding bits.
bool DecodeBase64(std::string_view text, uint8_t* bytes, size_t size);
std::string EncodeBase64(const uint8_t* bytes, size_t size);

// Splits text into exactly count lines, each ended by LF or CRLF (the last one may lack it).
// False for more or fewer lines.
bool SplitLines(std::string_view text, std::string_view* lines, size_t count);

// A fixed buffer for secret bytes, wiped on destruction.
template <size_t N>
struct WipedBytes {
    WipedBytes() = default;
    ~WipedBytes() { sodium_memzero(bytes.data(), bytes.size()); }
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;

    std::array<uint8_t, N> bytes{};
};
