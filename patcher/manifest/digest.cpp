#include "patcher/manifest/digest.h"

#include <cstring>

bool DigestAllows(const char* expectedHex, bool required, const Sha256Digest& actual) {
    if (expectedHex == nullptr) {
        return !required;
    }
    Sha256Digest expected{};
    return ParseSha256Hex(expectedHex, &expected) && expected == actual;
}

bool DigestAllowsBytes(const char* expectedHex, bool required, const void* data, size_t length) {
    if (expectedHex == nullptr) {
        return !required;
    }
    return DigestAllows(expectedHex, required, Sha256Of(data, length));
}

bool DigestAllowsFile(const char* expectedHex, bool required, const char* path) {
    if (expectedHex == nullptr) {
        return !required;
    }
    Sha256Digest actual{};
    return Sha256OfFile(path, &actual) && DigestAllows(expectedHex, required, actual);
}
