// Files of the publishing side: the secret key file, its password, and the ".minisig" file
// written beside what was signed. Everything goes through the platform layer; any thread may
// call these. Passwords and keys live in objects that wipe their bytes when they go away, and
// no function here logs or prints them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "patcher/signing/minisign.h"

// A password or other secret text in memory, wiped on destruction. Movable, not copyable.
class SecretText {
  public:
    SecretText() = default;
    // Copies the text; wiping the source is the caller's.
    explicit SecretText(std::string_view text) : text_(text) {}
    ~SecretText();
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    std::string_view view() const { return text_; }

  private:
    void Wipe();
    std::string text_;
};

// The secret key's password, never from the command line: the environment variable
// environmentVariable when it is set (null: not looked at), else the first line of passwordFile
// (a program path; null: none; its line feed is not part of the password). Empty optional when
// neither gives one or the file cannot be read.
std::optional<SecretText> ReadKeyPassword(const char* environmentVariable,
                                          const char* passwordFile);

// Reads and parses a secret key file (a program path; see ParseSecretKey). ReadFailed when it
// cannot be read or exceeds kMaxKeyTextSize.
SignatureResult LoadSecretKeyFile(const char* path, std::string_view password, SecretKey* key);

// The signature file's name for a signed file: path + ".minisig".
std::string SignatureFilePath(std::string_view signedPath);
// Writes the signature file to path + ".new" and renames it over path, so a reader sees the old
// or the whole new signature. WriteFailed when either step fails.
SignatureResult WriteSignatureFile(const char* path, const SignatureFile& file);
