// SHA-256 of bytes fed in pieces, of a whole buffer and of a file, and the hex form manifests
// carry. A Sha256 object belongs to one thread at a time; the free functions keep no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

struct evp_md_ctx_st;

// On OpenSSL's libcrypto (already in the process through libcurl), whose SHA-256 runs well ahead
// of libsodium's portable one on machines without the SHA instructions.
class Sha256 {
  public:
    Sha256();
    void Update(const void* data, size_t length);
    // The digest of everything fed since construction or the last Finish; starts anew.
    Sha256Digest Finish();

  private:
    struct ContextFree {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, ContextFree> context_;
};

Sha256Digest Sha256Of(const void* data, size_t length);
// Reads the file (a program path) through the platform layer in pieces. False when it cannot
// be opened or read to its end.
bool Sha256OfFile(const char* path, Sha256Digest* digest);

// 64 lower-case hex digits.
std::string Sha256Hex(const Sha256Digest& digest);
// Exactly 64 hex digits, either case; false for anything else.
bool ParseSha256Hex(std::string_view text, Sha256Digest* digest);
