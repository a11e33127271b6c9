/*
 * Starts libsodium once and turns the text of keys and signatures into fixed-size bytes and lines,
 * refusing input of the wrong size.
 */
#include "patcher/signing/signing_local.h"

#include <sodium.h>

bool SodiumReady() {
    // The static initializer runs once even when threads race here, and a failure is remembered
    // for the life of the process.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

bool DecodeBase64(std::string_view text, uint8_t* bytes, size_t size) {
    // Only the exact encoded length can decode to size bytes; checking it first also keeps
    // libsodium from reading a text of any length.
    if (text.size() != sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL) - 1) {
        return false;
    }
    size_t decoded = 0;
    // Passing no ignored characters and no end pointer makes any stray character an error. For 32
    // bytes the text must have exactly 44 characters.
    return sodium_base642bin(bytes, size, text.data(), text.size(), nullptr, &decoded, nullptr,
                             sodium_base64_VARIANT_ORIGINAL) == 0 &&
           decoded == size;
}

std::string EncodeBase64(const uint8_t* bytes, size_t size) {
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();  // the terminating zero
    return text;
}

bool SplitLines(std::string_view text, std::string_view* lines, size_t count) {
    size_t found = 0;
    // A final newline adds no empty line: "a\nb\n" is two lines, while "a\n\nb" is three.
    while (!text.empty()) {
        if (found == count) {
            return false;
        }
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines[found++] = line;
    }
    return found == count;
}
