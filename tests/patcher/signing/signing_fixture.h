// Helpers for the signing tests: a fresh key pair, data as bytes, and signature files edited line
// by line so each malformed case is one short table row.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "patcher/signing/minisign.h"
#include "patcher/signing/signing.h"

namespace testing_support {

struct KeyPair {
    PublicKey publicKey;
    SecretKey secretKey;
};

inline std::unique_ptr<KeyPair> MakeKeyPair() {
    auto pair = std::make_unique<KeyPair>();
    EXPECT_TRUE(GenerateKeyPair(&pair->publicKey, &pair->secretKey));
    return pair;
}

inline const uint8_t* Bytes(std::string_view text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

// The signature file text for data, signed with the key and the trusted comment.
inline std::string SignedText(const KeyPair& keys, std::string_view data,
                              std::string_view trustedComment) {
    SignatureFile file;
    EXPECT_EQ(SignatureResult::Ok, SignBytes(keys.secretKey, Bytes(data), data.size(),
                                             trustedComment, "signature from a test", &file));
    return FormatSignatureFile(file);
}

inline std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

inline std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

}  // namespace testing_support
