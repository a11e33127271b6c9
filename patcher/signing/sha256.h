// SHA-256 of bytes fed in pieces, of a whole buffer and of a file, and the hex form manifests
// carry. A Sha256 object belongs to one thread at a time; the free functions keep no state.
#pragma once

#include <sodium/crypto_hash_sha256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

class Sha256 {
  public:
    Sha256();
    void Update(const void* data, size_t length);
    // The digest of everything fed since construction or the last Finish; starts anew.
    Sha256Digest Finish();

  private:
    crypto_hash_sha256_state state_;
};

Sha256Digest Sha256Of(const void* data, size_t length);
// Reads the file (a program path) through the platform layer in pieces. False when it cannot
// be opened or read to its end.
bool Sha256OfFile(const char* path, Sha256Digest* digest);

// 64 lower-case hex digits.
std::string Sha256Hex(const Sha256Digest& digest);
// Exactly 64 hex digits, either case; false for anything else.
bool ParseSha256Hex(std::string_view text, Sha256Digest* digest);
