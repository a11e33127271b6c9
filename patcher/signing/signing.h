// Ed25519 key generation, signing and verification of bytes in memory, in minisign's formats
// (minisign.h), and the one check the patcher makes of a release: VerifyRelease. Any thread may
// call these; nothing is kept between calls. Callers own the keys, files and bytes they pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "patcher/signing/minisign.h"
#include "patcher/signing/release_stamp.h"

// A fresh key pair with a random key id. False only when the random source fails.
bool GenerateKeyPair(PublicKey* publicKey, SecretKey* secretKey);
// The public half of a secret key.
void PublicKeyOf(const SecretKey& secretKey, PublicKey* publicKey);

// Signs length bytes in the prehashed form ("ED"), as minisign signs by default, and fills
// *file. The trusted comment is signed too; both comments must be valid comments
// (IsValidComment), else Malformed.
SignatureResult SignBytes(const SecretKey& key, const uint8_t* data, size_t length,
                          std::string_view trustedComment, std::string_view untrustedComment,
                          SignatureFile* file);

// Checks a parsed signature file against the bytes: the key id, then the signature (either
// form), then the trusted comment's signature. Answers Ok, WrongKeyId, BadSignature or
// BadTrustedCommentSignature.
SignatureResult VerifyBytes(const PublicKey& key, const SignatureFile& file, const uint8_t* data,
                            size_t length);

// The patcher's check of a manifest: parses the public key text (the built-in key), the
// signature file's bytes as downloaded, verifies the manifest bytes against them and reads the
// release stamp from the trusted comment into *stamp. Nothing is trusted before every step has
// passed; *stamp is written only on Ok. Answers Ok, MalformedKey, Malformed,
// UnsupportedAlgorithm, WrongKeyId, BadSignature, BadTrustedCommentSignature or
// BadReleaseStamp. Serial and expiry are the caller's to compare.
SignatureResult VerifyRelease(std::string_view publicKeyText, std::string_view signatureFile,
                              std::string_view manifest, ReleaseStamp* stamp);
