/*
 * Signs and checks data with Ed25519 in two layers: one signature over the data or its hash, a
 * second over that signature joined to the trusted comment. SignBytes writes both layers and
 * VerifyBytes checks them in the same order, sharing Prehash and GlobalMessage so that both sides
 * build identical messages. VerifyRelease chains the whole path from texts to stamp and stops at
 * the first step that fails.
 */
#include "patcher/signing/signing.h"

#include <sodium.h>

#include <cstring>

#include "patcher/signing/signing_local.h"

namespace {

constexpr size_t kPrehashSize = crypto_generichash_BYTES_MAX;  // BLAKE2b-512

// The null key of length 0 selects the unkeyed hash, which a verifier can recompute from the data
// alone. hash must have room for kPrehashSize bytes.
void Prehash(const uint8_t* data, size_t length, uint8_t* hash) {
    crypto_generichash(hash, kPrehashSize, data, length, nullptr, 0);
}

// The global signature covers the data's signature followed by the trusted comment, so neither
// can be moved to another signature file.
std::string GlobalMessage(const SignatureFile& file) {
    // The signature is binary and may contain zero bytes, so its length is passed explicitly. A
    // 64-byte signature with a 10-character comment gives a 74-byte message.
    std::string message(reinterpret_cast<const char*>(file.signature.data()),
                        file.signature.size());
    message += file.trustedComment;
    return message;
}

}  // namespace

bool GenerateKeyPair(PublicKey* publicKey, SecretKey* secretKey) {
    if (!SodiumReady()) {
        return false;
    }
    crypto_sign_keypair(publicKey->key.data(), secretKey->key.data());
    // The id is random rather than derived from the key. Both halves must carry the same one,
    // because VerifyBytes compares ids before it tries any signature.
    randombytes_buf(secretKey->id.data(), secretKey->id.size());
    publicKey->id = secretKey->id;
    return true;
}

// libsodium's 64-byte secret key ends with the public key, so this copies bytes out and computes
// nothing.
void PublicKeyOf(const SecretKey& secretKey, PublicKey* publicKey) {
    publicKey->id = secretKey.id;
    crypto_sign_ed25519_sk_to_pk(publicKey->key.data(), secretKey.key.data());
}

SignatureResult SignBytes(const SecretKey& key, const uint8_t* data, size_t length,
                          std::string_view trustedComment, std::string_view untrustedComment,
                          SignatureFile* file) {
    if (!IsValidComment(trustedComment) || !IsValidComment(untrustedComment)) {
        return SignatureResult::Malformed;
    }
    if (!SodiumReady()) {
        return SignatureResult::MalformedKey;
    }
    uint8_t hash[kPrehashSize];
    Prehash(data, length, hash);
    SignatureFile signed_;
    signed_.untrustedComment = untrustedComment;
    signed_.algorithm = SignatureAlgorithm::Prehashed;
    signed_.keyId = key.id;
    crypto_sign_detached(signed_.signature.data(), nullptr, hash, sizeof hash, key.key.data());
    signed_.trustedComment = trustedComment;
    // GlobalMessage reads the signature and the trusted comment, so both must be set by now. The
    // untrusted comment is in neither signature and can be changed without breaking them.
    std::string global = GlobalMessage(signed_);
    crypto_sign_detached(signed_.globalSignature.data(), nullptr,
                         reinterpret_cast<const uint8_t*>(global.data()), global.size(),
                         key.key.data());
    *file = std::move(signed_);
    return SignatureResult::Ok;
}

SignatureResult VerifyBytes(const PublicKey& key, const SignatureFile& file, const uint8_t* data,
                            size_t length) {
    // A matching id only says which key was meant; the id itself is not signed, so the signature
    // checks below decide.
    if (file.keyId != key.id) {
        return SignatureResult::WrongKeyId;
    }
    if (!SodiumReady()) {
        return SignatureResult::BadSignature;
    }
    uint8_t hash[kPrehashSize];
    // Pointing data at the hash lets one verify call serve both forms. hash is declared outside
    // this block because data still refers to it afterwards.
    if (file.algorithm == SignatureAlgorithm::Prehashed) {
        Prehash(data, length, hash);
        data = hash;
        length = sizeof hash;
    }
    if (crypto_sign_verify_detached(file.signature.data(), data, length, key.key.data()) != 0) {
        return SignatureResult::BadSignature;
    }
    std::string global = GlobalMessage(file);
    if (crypto_sign_verify_detached(file.globalSignature.data(),
                                    reinterpret_cast<const uint8_t*>(global.data()), global.size(),
                                    key.key.data()) != 0) {
        return SignatureResult::BadTrustedCommentSignature;
    }
    return SignatureResult::Ok;
}

SignatureResult VerifyRelease(std::string_view publicKeyText, std::string_view signatureFile,
                              std::string_view manifest, ReleaseStamp* stamp) {
    PublicKey key;
    SignatureResult result = ParsePublicKey(publicKeyText, &key);
    if (result != SignatureResult::Ok) {
        // A malformed key gets its own answer here, so that Malformed from this function means the
        // signature file.
        return result == SignatureResult::UnsupportedAlgorithm ? result
                                                               : SignatureResult::MalformedKey;
    }
    SignatureFile file;
    result = ParseSignatureFile(signatureFile, &file);
    if (result != SignatureResult::Ok) {
        return result;
    }
    result =
        VerifyBytes(key, file, reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size());
    if (result != SignatureResult::Ok) {
        return result;
    }
    ReleaseStamp parsed;
    if (!ParseReleaseStamp(file.trustedComment, &parsed)) {
        return SignatureResult::BadReleaseStamp;
    }
    *stamp = parsed;
    return SignatureResult::Ok;
}
