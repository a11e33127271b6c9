// minisign's text formats for Ed25519 keys and detached signatures: parsing, validation and
// writing, in memory. Parsers take borrowed text, check every field once (line structure,
// comment prefixes, base64, lengths, algorithms) and answer a SignatureResult; they never abort.
// Pure functions apart from the random salt of an encrypted secret key: any thread may call them.
// SecretKey wipes its bytes when it goes away; the caller owns every object it passes in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Every answer of this module and of signing.h, key_files.h. Numbers are stable: they end up in
// logs.
enum class SignatureResult {
    Ok = 0,
    Malformed = 1,                   // not the format: lines, prefixes, base64, lengths, sizes
    MalformedKey = 2,                // the public or secret key text is not the format
    UnsupportedAlgorithm = 3,        // well-formed, but names an algorithm this module lacks
    WrongKeyId = 4,                  // made with another key than the one given
    BadSignature = 5,                // the signature does not match the bytes
    BadTrustedCommentSignature = 6,  // the trusted comment was changed or comes from elsewhere
    BadReleaseStamp = 7,             // signature good, but the trusted comment is no release stamp
    WrongPassword = 8,               // the secret key does not decrypt to its checksum
    PasswordRequired = 9,            // the secret key is encrypted and no password was given
    KeyDerivationFailed = 10,        // scrypt refused its limits or ran out of memory
    ReadFailed = 11,                 // a file could not be read (or was too large)
    WriteFailed = 12,                // a file could not be written
};

// One English line for logs and error dialogs, e.g. "signature does not match the data".
const char* SignatureResultText(SignatureResult result);

constexpr size_t kKeyIdSize = 8;
constexpr size_t kPublicKeySize = 32;
constexpr size_t kSecretKeySize = 64;  // Ed25519 seed followed by the public key
constexpr size_t kSignatureSize = 64;

// Caps on the texts the parsers accept; larger input is Malformed / MalformedKey. A signature
// file holds two comments of at most a few kilobytes and two base64 lines.
constexpr size_t kMaxKeyTextSize = 4096;
constexpr size_t kMaxSignatureFileSize = 16384;

using KeyId = std::array<uint8_t, kKeyIdSize>;

// The key id as minisign prints it: the 8 bytes read as a little-endian number, 16 upper-case
// hex digits ("AE328AB6FC80874E").
std::string KeyIdText(const KeyId& id);

struct PublicKey {
    KeyId id{};
    std::array<uint8_t, kPublicKeySize> key{};
};

// Wiped on destruction; neither copied nor moved, so no stray copy of the key stays in memory.
struct SecretKey {
    SecretKey() = default;
    ~SecretKey();
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;

    KeyId id{};
    std::array<uint8_t, kSecretKeySize> key{};
};

// Text form of a public key: either the whole key file ("untrusted comment: ..." then the
// base64 line) or the base64 line alone, as `minisign -P` takes it. The base64 holds "Ed", the
// key id and the key. Lines may end in LF or CRLF. Answers Ok, MalformedKey or
// UnsupportedAlgorithm.
SignatureResult ParsePublicKey(std::string_view text, PublicKey* key);
// The key file: "untrusted comment: minisign public key <KeyIdText>\n<base64>\n".
std::string FormatPublicKeyFile(const PublicKey& key);
// The base64 line alone, without a line feed.
std::string FormatPublicKeyLine(const PublicKey& key);

// scrypt cost of an encrypted secret key. The default is minisign's (about 1 GiB and a few
// seconds); tests and throw-away keys use kKeyDerivationMinimum.
struct KeyDerivationLimits {
    uint64_t operations;
    uint64_t memoryBytes;
};
extern const KeyDerivationLimits kKeyDerivationDefault;
extern const KeyDerivationLimits kKeyDerivationMinimum;

// A secret key file, "untrusted comment: ..." then one base64 line of 158 bytes: "Ed", the key
// derivation ("Sc" scrypt, or two zero bytes: not encrypted), "B2", salt, scrypt operations and
// memory (64-bit little-endian), then key id, key and a BLAKE2b-256 checksum of "Ed" || id ||
// key, these three encrypted together when the key derivation is scrypt. The password is used
// only for an encrypted key. Limits above kKeyDerivationDefault are refused (MalformedKey) so a
// file cannot make us allocate without bound. Answers Ok, MalformedKey, UnsupportedAlgorithm,
// PasswordRequired, WrongPassword or KeyDerivationFailed.
SignatureResult ParseSecretKey(std::string_view text, std::string_view password, SecretKey* key);
// Writes the key file text into *text: encrypted with the password and limits when the password
// is not empty, else unencrypted (as `minisign -G -W` makes). Answers Ok, MalformedKey (limits
// out of range) or KeyDerivationFailed.
SignatureResult FormatSecretKey(const SecretKey& key, std::string_view password,
                                const KeyDerivationLimits& limits, std::string* text);

enum class SignatureAlgorithm {
    Pure,       // "Ed": Ed25519 over the data itself (minisign's legacy form)
    Prehashed,  // "ED": Ed25519 over the BLAKE2b-512 hash of the data (minisign's default)
};

// A detached signature file, four lines:
//   untrusted comment: <anything, not signed>
//   <base64 of algorithm (2 bytes), key id, signature>
//   trusted comment: <text>
//   <base64 of the global signature: Ed25519 over signature || trusted comment text>
struct SignatureFile {
    std::string untrustedComment;  // without the "untrusted comment: " prefix
    SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
    KeyId keyId{};
    std::array<uint8_t, kSignatureSize> signature{};
    std::string trustedComment;  // without the "trusted comment: " prefix
    std::array<uint8_t, kSignatureSize> globalSignature{};
};

// Comments hold printable bytes and tabs only (no line breaks, no other control bytes).
// Answers Ok, Malformed or UnsupportedAlgorithm; checks no signature (see signing.h).
SignatureResult ParseSignatureFile(std::string_view text, SignatureFile* file);
// The four lines, each ending in a line feed. The comments must hold what the parser accepts.
std::string FormatSignatureFile(const SignatureFile& file);
// True for text the parser accepts as a comment.
bool IsValidComment(std::string_view text);
