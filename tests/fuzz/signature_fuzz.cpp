// Feeds arbitrary bytes to every parser of the signing module (signature file, public key,
// unencrypted secret key, release stamp, SHA-256 hex) and checks that what one accepts writes
// back to text it reads again as the same thing. Verification runs too, against a fixed key
// and manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "patcher/signing/minisign.h"
#include "patcher/signing/release_stamp.h"
#include "patcher/signing/sha256.h"
#include "patcher/signing/signing.h"

namespace {

// The key and the data that the seeds release.minisig and not_a_release.minisig sign, so that
// mutations of them reach every step of the verification.
constexpr char kKeyLine[] = "RWROh4D8tooyrvDJ7FPeXK94zwqiIJJWL/xk1TI6aWLSQo56LGOxGET0";
constexpr char kManifest[] = "fuzz manifest\n";

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void CheckSignatureFile(std::string_view text) {
    SignatureFile file;
    if (ParseSignatureFile(text, &file) != SignatureResult::Ok) {
        return;
    }
    SignatureFile again;
    Require(ParseSignatureFile(FormatSignatureFile(file), &again) == SignatureResult::Ok);
    Require(again.untrustedComment == file.untrustedComment && again.algorithm == file.algorithm &&
            again.keyId == file.keyId && again.signature == file.signature &&
            again.trustedComment == file.trustedComment &&
            again.globalSignature == file.globalSignature);
}

void CheckPublicKey(std::string_view text) {
    PublicKey key;
    if (ParsePublicKey(text, &key) != SignatureResult::Ok) {
        return;
    }
    PublicKey again;
    Require(ParsePublicKey(FormatPublicKeyFile(key), &again) == SignatureResult::Ok);
    Require(again.id == key.id && again.key == key.key);
}

// An empty password: an encrypted key stops before the key derivation, so no input can make
// the fuzzer spend scrypt's memory and time.
void CheckSecretKey(std::string_view text) {
    SecretKey key;
    SignatureResult result = ParseSecretKey(text, "", &key);
    Require(result != SignatureResult::WrongPassword &&
            result != SignatureResult::KeyDerivationFailed);
    if (result != SignatureResult::Ok) {
        return;
    }
    std::string written;
    Require(FormatSecretKey(key, "", kKeyDerivationMinimum, &written) == SignatureResult::Ok);
    SecretKey again;
    Require(ParseSecretKey(written, "", &again) == SignatureResult::Ok);
    Require(again.id == key.id && again.key == key.key);
}

void CheckReleaseStamp(std::string_view text) {
    ReleaseStamp stamp;
    if (!ParseReleaseStamp(text, &stamp)) {
        return;
    }
    ReleaseStamp again;
    Require(ParseReleaseStamp(FormatReleaseStamp(stamp), &again));
    Require(again.serial == stamp.serial && again.expires == stamp.expires);
}

void CheckSha256Hex(std::string_view text) {
    Sha256Digest digest;
    if (!ParseSha256Hex(text, &digest)) {
        return;
    }
    Sha256Digest again;
    Require(ParseSha256Hex(Sha256Hex(digest), &again) && again == digest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    CheckSignatureFile(text);
    CheckPublicKey(text);
    CheckSecretKey(text);
    CheckReleaseStamp(text);
    CheckSha256Hex(text);
    ReleaseStamp stamp;
    if (VerifyRelease(kKeyLine, text, kManifest, &stamp) == SignatureResult::Ok) {
        Require(stamp.serial == 3);
    }
    return 0;
}
