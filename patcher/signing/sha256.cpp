#include "patcher/signing/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "platform/file.h"

namespace {

constexpr size_t kFileChunkSize = 1 << 16;

// Every manifest entry carries 64 hex digits: a table lookup instead of a test per range keeps
// the unpredictable digits from costing a mispredicted branch each.
struct HexTable {
    int8_t values[256];
    constexpr HexTable() : values() {
        for (int c = 0; c < 256; ++c) {
            values[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
                        : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
                        : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                               : int8_t{-1};
        }
    }
};
constexpr HexTable kHex;

int HexValue(char c) {
    return kHex.values[static_cast<unsigned char>(c)];
}

}  // namespace

void Sha256::ContextFree::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

// A context that cannot be made or started (out of memory) aborts: every caller compares the
// digest, so a silent wrong one would read as a mismatch at best and a match never.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
        std::abort();
    }
}

void Sha256::Update(const void* data, size_t length) {
    EVP_DigestUpdate(context_.get(), data, length);
}

Sha256Digest Sha256::Finish() {
    Sha256Digest digest;
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
    return digest;
}

Sha256Digest Sha256Of(const void* data, size_t length) {
    Sha256 hash;
    hash.Update(data, length);
    return hash.Finish();
}

bool Sha256OfFile(const char* path, Sha256Digest* digest) {
    platform::File file;
    if (!file.Open(path, "rb")) {
        return false;
    }
    std::vector<uint8_t> chunk(kFileChunkSize);
    Sha256 hash;
    size_t read;
    while ((read = file.Read(chunk.data(), chunk.size())) > 0) {
        hash.Update(chunk.data(), read);
    }
    if (file.HasError() || !file.AtEnd()) {
        return false;
    }
    *digest = hash.Finish();
    return true;
}

std::string Sha256Hex(const Sha256Digest& digest) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (uint8_t byte : digest) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xf];
    }
    return text;
}

bool ParseSha256Hex(std::string_view text, Sha256Digest* digest) {
    if (text.size() != 2 * kSha256Size) {
        return false;
    }
    Sha256Digest parsed;
    for (size_t i = 0; i < kSha256Size; ++i) {
        int high = HexValue(text[2 * i]);
        int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        parsed[i] = static_cast<uint8_t>(high << 4 | low);
    }
    *digest = parsed;
    return true;
}
