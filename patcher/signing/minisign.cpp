/*
 * Converts between minisign's text files and the key and signature structs. The parsers cap the
 * size, split the lines, decode base64 into a fixed-size blob, check its algorithm tags and fill
 * the caller's struct only after the last check; the formatters build the same blobs the other way
 * round. Secret keys take a longer path: the tail of the blob is XORed with a scrypt stream, then
 * proved by a checksum and by deriving the key pair again from its seed. Signatures are only
 * carried here, not verified.
 */
#include "patcher/signing/minisign.h"

#include <sodium.h>

#include <cstring>

#include "patcher/signing/signing_local.h"

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

constexpr uint8_t kAlgorithmPure[2] = {'E', 'd'};
constexpr uint8_t kAlgorithmPrehashed[2] = {'E', 'D'};
constexpr uint8_t kKdfScrypt[2] = {'S', 'c'};
constexpr uint8_t kKdfNone[2] = {0, 0};
constexpr uint8_t kChecksumBlake2b[2] = {'B', '2'};

// Tag, key id and key make 2 + 8 + 32 = 42 bytes; a signature blob has 2 + 8 + 64 = 74.
constexpr size_t kPublicKeyBlobSize = 2 + kKeyIdSize + kPublicKeySize;
constexpr size_t kSignatureBlobSize = 2 + kKeyIdSize + kSignatureSize;

// The secret key file's fields, in the order they are stored.
constexpr size_t kSaltSize = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
constexpr size_t kChecksumSize = crypto_generichash_BYTES;
// Each offset builds on the one before: salt at 6, operations at 38, memory at 46, key id at 54,
// key at 62, checksum at 126, 158 bytes in all. The encrypted tail is the last 104. Changing a
// size moves everything behind it and breaks existing key files.
constexpr size_t kSecretAlgorithmAt = 0;
constexpr size_t kKdfAlgorithmAt = 2;
constexpr size_t kChecksumAlgorithmAt = 4;
constexpr size_t kSaltAt = 6;
constexpr size_t kOperationsAt = kSaltAt + kSaltSize;
constexpr size_t kMemoryAt = kOperationsAt + 8;
// From here on the bytes are encrypted together when the key derivation is scrypt.
constexpr size_t kSecretKeyIdAt = kMemoryAt + 8;
constexpr size_t kSecretKeyAt = kSecretKeyIdAt + kKeyIdSize;
constexpr size_t kChecksumAt = kSecretKeyAt + kSecretKeySize;
constexpr size_t kSecretBlobSize = kChecksumAt + kChecksumSize;
constexpr size_t kEncryptedSize = kSecretBlobSize - kSecretKeyIdAt;

bool StartsWith(std::string_view text, std::string_view prefix) {
    // substr stops at the end of a shorter text, which then simply compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

bool SameTag(const uint8_t* bytes, const uint8_t (&tag)[2]) {
    return bytes[0] == tag[0] && bytes[1] == tag[1];
}

uint64_t LoadLittleEndian64(const uint8_t* bytes) {
    uint64_t value = 0;
    // Starts at the highest byte, so bytes 01 02 followed by zeros give 0x0201, or 513.
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

void StoreLittleEndian64(uint64_t value, uint8_t* bytes) {
    for (int i = 0; i < 8; ++i) {
        // Lowest byte first whatever the machine's byte order: 513 is stored as 01 02 and six
        // zeros.
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// BLAKE2b-256 of "Ed" || key id || key: what lets a wrong password be told from a right one.
void SecretKeyChecksum(const uint8_t* blob, uint8_t* checksum) {
    // The key id and key in the blob must be plain text at this point. The key derivation tag,
    // salt and limits are left out, so a key has the same checksum with or without a password.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, kChecksumSize);
    crypto_generichash_update(&state, blob + kSecretAlgorithmAt, 2);
    crypto_generichash_update(&state, blob + kSecretKeyIdAt, kKeyIdSize + kSecretKeySize);
    crypto_generichash_final(&state, checksum, kChecksumSize);
    // The state has taken in secret key bytes, so it is wiped as well.
    sodium_memzero(&state, sizeof state);
}

bool LimitsInRange(uint64_t operations, uint64_t memoryBytes) {
    // The default cost is also the ceiling, for reading and for writing; no lower bound is checked
    // here.
    return operations <= kKeyDerivationDefault.operations &&
           memoryBytes <= kKeyDerivationDefault.memoryBytes;
}

// XORs the encrypted part of the blob with the scrypt stream of the password.
bool ApplyPasswordStream(uint8_t* blob, std::string_view password) {
    // XOR undoes itself, so this one function both encrypts and decrypts. Salt, operations and
    // memory are read from the blob and must be in place before the call. When scrypt fails, the
    // blob is left unchanged.
    WipedBytes<kEncryptedSize> stream;
    // Both callers have checked LimitsInRange, so the memory limit is at most 1 GiB and the cast
    // to size_t loses nothing, even with 32 bits.
    if (crypto_pwhash_scryptsalsa208sha256(
            stream.bytes.data(), stream.bytes.size(), password.data(), password.size(),
            blob + kSaltAt, LoadLittleEndian64(blob + kOperationsAt),
            static_cast<size_t>(LoadLittleEndian64(blob + kMemoryAt))) != 0) {
        return false;
    }
    for (size_t i = 0; i < kEncryptedSize; ++i) {
        blob[kSecretKeyIdAt + i] ^= stream.bytes[i];
    }
    return true;
}

// The key's second half must be the public key of its first half (the seed), or signatures made
// with it would not verify.
bool SecretKeyConsistent(const uint8_t* secretKey) {
    uint8_t publicKey[crypto_sign_PUBLICKEYBYTES];
    WipedBytes<crypto_sign_SECRETKEYBYTES> derived;
    // Reads only the first 32 bytes, the seed, and writes seed and public key to derived. The
    // first halves therefore agree anyway, and the comparison really tests the stored public key.
    crypto_sign_seed_keypair(publicKey, derived.bytes.data(), secretKey);
    return sodium_memcmp(derived.bytes.data(), secretKey, kSecretKeySize) == 0;
}

SignatureResult DecryptSecretBlob(uint8_t* blob, std::string_view password) {
    // Checked before the password and before scrypt runs, so a file with excessive limits answers
    // MalformedKey even when no password was given, and no memory is allocated for it.
    if (!LimitsInRange(LoadLittleEndian64(blob + kOperationsAt),
                       LoadLittleEndian64(blob + kMemoryAt))) {
        return SignatureResult::MalformedKey;
    }
    if (password.empty()) {
        return SignatureResult::PasswordRequired;
    }
    // Decrypts in place: from here on the blob holds plain text, or noise if the password was
    // wrong.
    if (!ApplyPasswordStream(blob, password)) {
        return SignatureResult::KeyDerivationFailed;
    }
    uint8_t checksum[kChecksumSize];
    SecretKeyChecksum(blob, checksum);
    // scrypt accepts any password, so this comparison is the one place where a wrong one shows. A
    // damaged salt or key gives the same answer.
    if (sodium_memcmp(checksum, blob + kChecksumAt, kChecksumSize) != 0) {
        return SignatureResult::WrongPassword;
    }
    return SignatureResult::Ok;
}

// `minisign -G -W` leaves the checksum of an unencrypted key as zeros; any other value must be
// the checksum.
bool UnencryptedChecksumValid(const uint8_t* blob) {
    uint8_t checksum[kChecksumSize];
    // The key bytes of such a file still have to pass SecretKeyConsistent in ParseSecretKey.
    if (sodium_is_zero(blob + kChecksumAt, kChecksumSize)) {
        return true;
    }
    SecretKeyChecksum(blob, checksum);
    return sodium_memcmp(checksum, blob + kChecksumAt, kChecksumSize) == 0;
}

}  // namespace

const KeyDerivationLimits kKeyDerivationDefault = {
    crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE,
    crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE};
const KeyDerivationLimits kKeyDerivationMinimum = {crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_MIN,
                                                   crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_MIN};

const char* SignatureResultText(SignatureResult result) {
    switch (result) {
        case SignatureResult::Ok:
            return "signature verified";
        case SignatureResult::Malformed:
            return "signature file is malformed";
        case SignatureResult::MalformedKey:
            return "key is malformed";
        case SignatureResult::UnsupportedAlgorithm:
            return "unsupported signature or key algorithm";
        case SignatureResult::WrongKeyId:
            return "signature was made with another key";
        case SignatureResult::BadSignature:
            return "signature does not match the data";
        case SignatureResult::BadTrustedCommentSignature:
            return "trusted comment signature does not match";
        case SignatureResult::BadReleaseStamp:
            return "trusted comment is not a release stamp";
        case SignatureResult::WrongPassword:
            return "wrong password for the secret key";
        case SignatureResult::PasswordRequired:
            return "secret key is encrypted and no password was given";
        case SignatureResult::KeyDerivationFailed:
            return "key derivation from the password failed";
        case SignatureResult::ReadFailed:
            return "file could not be read";
        case SignatureResult::WriteFailed:
            return "file could not be written";
    }
    // Reached only by a number that is none of the enumerators, for instance one cast from an
    // integer.
    return "unknown signature result";
}

std::string KeyIdText(const KeyId& id) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // Runs from the last byte to the first, since the id is read as a little-endian number: bytes
    // 4E 87 80 FC B6 8A 32 AE print as "AE328AB6FC80874E". The test decrements after comparing, so
    // the unsigned index stops correctly at 0.
    for (size_t i = id.size(); i-- > 0;) {
        text += kDigits[id[i] >> 4];
        text += kDigits[id[i] & 0xf];
    }
    return text;
}

SecretKey::~SecretKey() {
    // sodium_memzero is not optimised away, as a plain memset before the end of an object's life
    // may be. The id is not secret and stays.
    sodium_memzero(key.data(), key.size());
}

SignatureResult ParsePublicKey(std::string_view text, PublicKey* key) {
    if (text.size() > kMaxKeyTextSize) {
        return SignatureResult::MalformedKey;
    }
    std::string_view lines[2];
    std::string_view base64;
    // The bare base64 line is tried first; otherwise the text must be the two-line key file, whose
    // comment is checked and then dropped.
    if (SplitLines(text, lines, 1)) {
        base64 = lines[0];
    } else if (SplitLines(text, lines, 2) && StartsWith(lines[0], kUntrustedPrefix) &&
               IsValidComment(lines[0].substr(kUntrustedPrefix.size()))) {
        base64 = lines[1];
    } else {
        return SignatureResult::MalformedKey;
    }
    uint8_t blob[kPublicKeyBlobSize];
    if (!DecodeBase64(base64, blob, sizeof blob)) {
        return SignatureResult::MalformedKey;
    }
    // Keys carry "Ed" only. "ED" marks a prehashed signature and is refused here as unsupported.
    if (!SameTag(blob, kAlgorithmPure)) {
        return SignatureResult::UnsupportedAlgorithm;
    }
    std::memcpy(key->id.data(), blob + 2, kKeyIdSize);
    std::memcpy(key->key.data(), blob + 2 + kKeyIdSize, kPublicKeySize);
    return SignatureResult::Ok;
}

std::string FormatPublicKeyLine(const PublicKey& key) {
    // The same layout ParsePublicKey reads: tag at 0, key id at 2, key at 10.
    uint8_t blob[kPublicKeyBlobSize];
    std::memcpy(blob, kAlgorithmPure, 2);
    std::memcpy(blob + 2, key.id.data(), kKeyIdSize);
    std::memcpy(blob + 2 + kKeyIdSize, key.key.data(), kPublicKeySize);
    return EncodeBase64(blob, sizeof blob);
}

std::string FormatPublicKeyFile(const PublicKey& key) {
    return std::string(kUntrustedPrefix) + "minisign public key " + KeyIdText(key.id) + "\n" +
           FormatPublicKeyLine(key) + "\n";
}

SignatureResult ParseSecretKey(std::string_view text, std::string_view password, SecretKey* key) {
    // Must come before the libsodium calls below; a library that is not ready is reported as
    // KeyDerivationFailed.
    if (!SodiumReady()) {
        return SignatureResult::KeyDerivationFailed;
    }
    std::string_view lines[2];
    if (text.size() > kMaxKeyTextSize || !SplitLines(text, lines, 2) ||
        !StartsWith(lines[0], kUntrustedPrefix) ||
        !IsValidComment(lines[0].substr(kUntrustedPrefix.size()))) {
        return SignatureResult::MalformedKey;
    }
    WipedBytes<kSecretBlobSize> blob;
    uint8_t* bytes = blob.bytes.data();
    if (!DecodeBase64(lines[1], bytes, kSecretBlobSize)) {
        return SignatureResult::MalformedKey;
    }
    // All three tags lie outside the encrypted part, so an unsupported file is recognised without
    // a password and without the cost of scrypt.
    const bool encrypted = SameTag(bytes + kKdfAlgorithmAt, kKdfScrypt);
    if (!SameTag(bytes + kSecretAlgorithmAt, kAlgorithmPure) ||
        !SameTag(bytes + kChecksumAlgorithmAt, kChecksumBlake2b) ||
        (!encrypted && !SameTag(bytes + kKdfAlgorithmAt, kKdfNone))) {
        return SignatureResult::UnsupportedAlgorithm;
    }
    if (encrypted) {
        SignatureResult result = DecryptSecretBlob(bytes, password);
        if (result != SignatureResult::Ok) {
            return result;
        }
    } else if (!UnencryptedChecksumValid(bytes)) {
        return SignatureResult::MalformedKey;
    }
    // Done for both kinds of key, and only now, because the key bytes must be decrypted first.
    if (!SecretKeyConsistent(bytes + kSecretKeyAt)) {
        return SignatureResult::MalformedKey;
    }
    // The caller's key is first touched here; after any failure above it keeps its old contents.
    std::memcpy(key->id.data(), bytes + kSecretKeyIdAt, kKeyIdSize);
    std::memcpy(key->key.data(), bytes + kSecretKeyAt, kSecretKeySize);
    return SignatureResult::Ok;
}

SignatureResult FormatSecretKey(const SecretKey& key, std::string_view password,
                                const KeyDerivationLimits& limits, std::string* text) {
    // An empty password selects the unencrypted form, and the limits are then ignored.
    const bool encrypted = !password.empty();
    if (encrypted && !LimitsInRange(limits.operations, limits.memoryBytes)) {
        return SignatureResult::MalformedKey;
    }
    if (!SodiumReady()) {
        return SignatureResult::KeyDerivationFailed;
    }
    WipedBytes<kSecretBlobSize> blob;
    uint8_t* bytes = blob.bytes.data();
    std::memcpy(bytes + kSecretAlgorithmAt, kAlgorithmPure, 2);
    std::memcpy(bytes + kKdfAlgorithmAt, encrypted ? kKdfScrypt : kKdfNone, 2);
    std::memcpy(bytes + kChecksumAlgorithmAt, kChecksumBlake2b, 2);
    std::memcpy(bytes + kSecretKeyIdAt, key.id.data(), kKeyIdSize);
    std::memcpy(bytes + kSecretKeyAt, key.key.data(), kSecretKeySize);
    // Taken over the plain key before the stream is applied, because DecryptSecretBlob compares it
    // after removing the stream. The checksum is then encrypted along with the key.
    SecretKeyChecksum(bytes, bytes + kChecksumAt);
    if (encrypted) {
        // A fresh salt makes each file differ, even for the same key and password. Salt and limits
        // have to be stored before ApplyPasswordStream, which reads them from the blob.
        randombytes_buf(bytes + kSaltAt, kSaltSize);
        StoreLittleEndian64(limits.operations, bytes + kOperationsAt);
        StoreLittleEndian64(limits.memoryBytes, bytes + kMemoryAt);
        if (!ApplyPasswordStream(bytes, password)) {
            return SignatureResult::KeyDerivationFailed;
        }
    }
    *text = std::string(kUntrustedPrefix) +
            (encrypted ? "minisign encrypted secret key" : "minisign secret key") + "\n" +
            EncodeBase64(bytes, kSecretBlobSize) + "\n";
    return SignatureResult::Ok;
}

bool IsValidComment(std::string_view text) {
    for (char c : text) {
        // Without the cast, a signed char would make bytes from 0x80 up negative and so refuse
        // them; as it is, UTF-8 text passes. Line feed and carriage return are refused, so a
        // comment cannot spread over further lines.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

SignatureResult ParseSignatureFile(std::string_view text, SignatureFile* file) {
    std::string_view lines[4];
    // Exactly this order of lines is accepted: untrusted comment, signature blob, trusted comment,
    // global signature.
    if (text.size() > kMaxSignatureFileSize || !SplitLines(text, lines, 4) ||
        !StartsWith(lines[0], kUntrustedPrefix) || !StartsWith(lines[2], kTrustedPrefix)) {
        return SignatureResult::Malformed;
    }
    std::string_view untrusted = lines[0].substr(kUntrustedPrefix.size());
    std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
    uint8_t blob[kSignatureBlobSize];
    uint8_t global[kSignatureSize];
    if (!IsValidComment(untrusted) || !IsValidComment(trusted) ||
        !DecodeBase64(lines[1], blob, sizeof blob) ||
        !DecodeBase64(lines[3], global, sizeof global)) {
        return SignatureResult::Malformed;
    }
    // Both signature forms are accepted; which one it was is kept in file->algorithm, since it
    // decides what bytes the signature covers.
    if (!SameTag(blob, kAlgorithmPure) && !SameTag(blob, kAlgorithmPrehashed)) {
        return SignatureResult::UnsupportedAlgorithm;
    }
    // From here nothing can fail, so *file is either filled completely or left alone. The comments
    // are copied into strings and do not depend on the caller's text.
    file->untrustedComment = untrusted;
    file->algorithm =
        SameTag(blob, kAlgorithmPure) ? SignatureAlgorithm::Pure : SignatureAlgorithm::Prehashed;
    std::memcpy(file->keyId.data(), blob + 2, kKeyIdSize);
    std::memcpy(file->signature.data(), blob + 2 + kKeyIdSize, kSignatureSize);
    file->trustedComment = trusted;
    std::memcpy(file->globalSignature.data(), global, kSignatureSize);
    return SignatureResult::Ok;
}

std::string FormatSignatureFile(const SignatureFile& file) {
    // Mirrors ParseSignatureFile. Comments are written as they are, so a line feed in one would
    // add a line and the parser would refuse the result.
    uint8_t blob[kSignatureBlobSize];
    std::memcpy(
        blob, file.algorithm == SignatureAlgorithm::Pure ? kAlgorithmPure : kAlgorithmPrehashed, 2);
    std::memcpy(blob + 2, file.keyId.data(), kKeyIdSize);
    std::memcpy(blob + 2 + kKeyIdSize, file.signature.data(), kSignatureSize);
    return std::string(kUntrustedPrefix) + file.untrustedComment + "\n" +
           EncodeBase64(blob, sizeof blob) + "\n" + std::string(kTrustedPrefix) +
           file.trustedComment + "\n" +
           EncodeBase64(file.globalSignature.data(), file.globalSignature.size()) + "\n";
}
