/*
 * Keeps key passwords and key files in memory that is wiped, and puts signature files in place
 * whole. ReadKeyPassword and LoadSecretKeyFile both read through ReadSmallFile, which caps the
 * size and wipes its buffer; the password from the first is meant for the second, which passes it
 * on to ParseSecretKey.
 */
#include "patcher/signing/key_files.h"

#include <sodium/utils.h>

#include "platform/file.h"
#include "platform/shell.h"

namespace {

// The whole capacity: a shortened or moved-from string keeps old bytes behind its end.
void WipeString(std::string* text) {
    // Growing to the capacity never reallocates, so the wipe reaches the very buffer that held the
    // secret.
    text->resize(text->capacity());
    sodium_memzero(text->data(), text->size());
    text->clear();
}

// Reads at most maxBytes of the file into *text; false when it cannot be read or is larger.
// The read buffer is wiped afterwards, since it may hold a secret.
bool ReadSmallFile(const char* path, size_t maxBytes, SecretText* text) {
    platform::File file;
    if (!file.Open(path, "rb")) {
        return false;
    }
    // One byte beyond the limit: with 4096 allowed, a read of 4097 shows the file is too large.
    std::string buffer(maxBytes + 1, '\0');
    size_t read = file.Read(buffer.data(), buffer.size());
    bool complete = read <= maxBytes && !file.HasError();
    *text = SecretText(std::string_view(buffer.data(), complete ? read : 0));
    WipeString(&buffer);
    return complete;
}

}  // namespace

SecretText::~SecretText() {
    Wipe();
}

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
    // Moving a short string copies its characters, so the source still holds them.
    other.Wipe();
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        // Wiped first, because the assignment may free or reuse the old buffer.
        Wipe();
        text_ = std::move(other.text_);
        other.Wipe();
    }
    return *this;
}

void SecretText::Wipe() {
    WipeString(&text_);
}

std::optional<SecretText> ReadKeyPassword(const char* environmentVariable,
                                          const char* passwordFile) {
    if (environmentVariable) {
        if (auto value = platform::GetEnvironmentVariable(environmentVariable)) {
            SecretText password(*value);
            WipeString(&*value);
            return password;
        }
    }
    if (!passwordFile) {
        return std::nullopt;
    }
    SecretText contents;
    if (!ReadSmallFile(passwordFile, kMaxKeyTextSize, &contents)) {
        return std::nullopt;
    }
    std::string_view line = contents.view();
    // Without a line feed, find gives npos and the whole text is the line. "pw\r\n" gives "pw"; an
    // empty file gives an empty password, not an empty optional.
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return SecretText(line);
}

SignatureResult LoadSecretKeyFile(const char* path, std::string_view password, SecretKey* key) {
    SecretText text;
    if (!ReadSmallFile(path, kMaxKeyTextSize, &text)) {
        return SignatureResult::ReadFailed;
    }
    return ParseSecretKey(text.view(), password, key);
}

std::string SignatureFilePath(std::string_view signedPath) {
    return std::string(signedPath) + ".minisig";
}

SignatureResult WriteSignatureFile(const char* path, const SignatureFile& file) {
    const std::string text = FormatSignatureFile(file);
    const std::string temporary = std::string(path) + ".new";
    platform::File out;
    if (!out.Open(temporary.c_str(), "wb")) {
        return SignatureResult::WriteFailed;
    }
    bool written = out.Write(text.data(), text.size()) == text.size();
    // Close comes first, so the file is closed before it is renamed or deleted, even after a short
    // write.
    if (!out.Close() || !written || !platform::RenameFile(temporary.c_str(), path)) {
        platform::DeleteFile(temporary.c_str());
        return SignatureResult::WriteFailed;
    }
    return SignatureResult::Ok;
}
