// Signing and verifying bytes in memory: each kind of tampering ends in its own result, both
// signature forms verify, and VerifyRelease hands out a release stamp only when all has passed.
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>

#include "patcher/signing/release_key.h"
#include "patcher/signing/signing.h"
#include "tests/patcher/signing/signing_fixture.h"

using namespace testing_support;

namespace {

// Checks the signing functions from two sides. The SigningTest cases sign a short manifest through
// Signed or SignedPure, change one part and compare what Verify answers, while the VerifyRelease
// test hands the same material over as text, the way a key and a signature file are stored. Tests
// that sign make their own key pairs and share nothing but the two constants, so their order does
// not matter. The table tests start each row from fresh output, so one row's damage cannot reach
// the next. The last test looks at the key built into the program instead.
constexpr char kStamp[] = "serial:7 expires:2031-05-01T12:00:00Z";
constexpr char kManifest[] = "<HaldenPatcher><Product Name=\"Crownfall\"/></HaldenPatcher>\n";

SignatureFile Signed(const KeyPair& keys, std::string_view data,
                     std::string_view trustedComment = kStamp) {
    SignatureFile file;
    // EXPECT rather than ASSERT, because ASSERT can only return from a void function. After a
    // failed signing the file is still returned, and the failure is already on record.
    EXPECT_EQ(SignatureResult::Ok, SignBytes(keys.secretKey, Bytes(data), data.size(),
                                             trustedComment, "signature from a test", &file));
    return file;
}

// Signs in the legacy form by hand: Ed25519 over the data itself.
SignatureFile SignedPure(const KeyPair& keys, std::string_view data) {
    SignatureFile file;
    file.algorithm = SignatureAlgorithm::Pure;
    // The id has to be the signing key's own: a public key with a different id is answered with
    // WrongKeyId, as the tampering table shows, and the signature would never decide the result.
    file.keyId = keys.secretKey.id;
    file.trustedComment = kStamp;
    // The length output may be null because a detached Ed25519 signature has a fixed size of 64
    // bytes.
    crypto_sign_detached(file.signature.data(), nullptr, Bytes(data), data.size(),
                         keys.secretKey.key.data());
    // The global signature covers the signature bytes followed by the trusted comment, so the data
    // must be signed first. The length is passed explicitly because raw signature bytes can
    // contain zeros, at which a plain C string would end.
    std::string global(reinterpret_cast<const char*>(file.signature.data()), kSignatureSize);
    global += file.trustedComment;
    crypto_sign_detached(file.globalSignature.data(), nullptr, Bytes(global), global.size(),
                         keys.secretKey.key.data());
    return file;
}

SignatureResult Verify(const PublicKey& key, const SignatureFile& file, std::string_view data) {
    return VerifyBytes(key, file, Bytes(data), data.size());
}

}  // namespace

TEST(SigningTest, SignsInThePrehashedFormAndVerifies) {
    auto keys = MakeKeyPair();
    SignatureFile file = Signed(*keys, kManifest);
    EXPECT_EQ(SignatureAlgorithm::Prehashed, file.algorithm);
    EXPECT_EQ(SignatureResult::Ok, Verify(keys->publicKey, file, kManifest));
    // The public half can be rebuilt from the secret key alone, and both the key bytes and the id
    // must come out the same.
    PublicKey derived;
    PublicKeyOf(keys->secretKey, &derived);
    EXPECT_EQ(keys->publicKey.key, derived.key);
    EXPECT_EQ(keys->publicKey.id, derived.id);
}

TEST(SigningTest, VerifiesTheLegacyFormAndKeepsTheFormsApart) {
    auto keys = MakeKeyPair();
    SignatureFile file = SignedPure(*keys, kManifest);
    EXPECT_EQ(SignatureResult::Ok, Verify(keys->publicKey, file, kManifest));
    EXPECT_EQ(SignatureResult::BadSignature, Verify(keys->publicKey, file, "other"));
    // Only the label changes here. The signature was made over the data itself, while the
    // prehashed form is checked over a hash of the data, so a relabelled file must not pass.
    file.algorithm = SignatureAlgorithm::Prehashed;
    EXPECT_EQ(SignatureResult::BadSignature, Verify(keys->publicKey, file, kManifest));
}

TEST(SigningTest, EachTamperingEndsInItsOwnResult) {
    auto keys = MakeKeyPair();
    // Serves the two key rows. Taking this pair's whole public key brings its id along and ends in
    // WrongKeyId; taking just the key bytes under the old id gets past that check and fails on the
    // signature.
    auto other = MakeKeyPair();
    // Signed with the same key, so its comment and global signature are genuine and fit each
    // other. Moved onto the first manifest's signature they must still fail, because the global
    // signature also covers the signature bytes it was made with.
    const SignatureFile otherRelease = Signed(*keys, "another manifest", "serial:8 expires:x");
    struct Case {
        const char* name;
        std::function<void(SignatureFile*, std::string*, PublicKey*)> tamper;
        SignatureResult expected;
    } cases[] = {
        {"untouched", [](SignatureFile*, std::string*, PublicKey*) {}, SignatureResult::Ok},
        {"untrusted comment changed",
         [](SignatureFile* f, std::string*, PublicKey*) { f->untrustedComment = "anything"; },
         SignatureResult::Ok},
        {"one data byte", [](SignatureFile*, std::string* d, PublicKey*) { (*d)[3] ^= 1; },
         SignatureResult::BadSignature},
        {"data cut short", [](SignatureFile*, std::string* d, PublicKey*) { d->pop_back(); },
         SignatureResult::BadSignature},
        {"signature byte",
         [](SignatureFile* f, std::string*, PublicKey*) { f->signature[10] ^= 0x80; },
         SignatureResult::BadSignature},
        {"trusted comment",
         [](SignatureFile* f, std::string*, PublicKey*) {
             // The old global signature stays in place, so the data signature still holds and only
             // the check of the comment fails.
             f->trustedComment = "serial:9 expires:2031-05-01T12:00:00Z";
         },
         SignatureResult::BadTrustedCommentSignature},
        {"global signature byte",
         [](SignatureFile* f, std::string*, PublicKey*) { f->globalSignature[0] ^= 1; },
         SignatureResult::BadTrustedCommentSignature},
        {"trusted comment of another release",
         [&](SignatureFile* f, std::string*, PublicKey*) {
             f->trustedComment = otherRelease.trustedComment;
             f->globalSignature = otherRelease.globalSignature;
         },
         SignatureResult::BadTrustedCommentSignature},
        {"another key", [&](SignatureFile*, std::string*, PublicKey* k) { *k = other->publicKey; },
         SignatureResult::WrongKeyId},
        {"another key claiming the same id",
         [&](SignatureFile*, std::string*, PublicKey* k) { k->key = other->publicKey.key; },
         SignatureResult::BadSignature},
    };
    for (const Case& c : cases) {
        // Signature, data and key are fresh copies for each row, and the tampering gets pointers
        // to these alone.
        SignatureFile file = Signed(*keys, kManifest);
        std::string data = kManifest;
        PublicKey key = keys->publicKey;
        c.tamper(&file, &data, &key);
        EXPECT_EQ(c.expected, Verify(key, file, data)) << c.name;
    }
}

// The signature file is read line by line, so a line break inside a comment would shift what
// follows it. The first call has the break in the trusted comment, the second in the untrusted
// one, and both are refused.
TEST(SigningTest, CommentsWithLineBreaksAreNotSigned) {
    auto keys = MakeKeyPair();
    SignatureFile file;
    EXPECT_EQ(SignatureResult::Malformed,
              SignBytes(keys->secretKey, Bytes("x"), 1, "serial:1\nexpires:x", "", &file));
    EXPECT_EQ(SignatureResult::Malformed,
              SignBytes(keys->secretKey, Bytes("x"), 1, kStamp, "two\nlines", &file));
}

TEST(VerifyReleaseTest, AnswersTheStampOnlyWhenEverythingPassed) {
    auto keys = MakeKeyPair();
    auto other = MakeKeyPair();
    const std::string key = FormatPublicKeyFile(keys->publicKey);
    const std::string signature = SignedText(*keys, kManifest, kStamp);
    struct Case {
        const char* name;
        std::string key, signature, manifest;
        SignatureResult expected;
    } cases[] = {
        {"signed release", key, signature, kManifest, SignatureResult::Ok},
        {"key line form", FormatPublicKeyLine(keys->publicKey), signature, kManifest,
         SignatureResult::Ok},
        {"malformed key", key.substr(0, key.size() - 3), signature, kManifest,
         SignatureResult::MalformedKey},
        {"no signature", key, "", kManifest, SignatureResult::Malformed},
        {"signature cut short", key, signature.substr(0, 150), kManifest,
         SignatureResult::Malformed},
        {"another key's signature", key, SignedText(*other, kManifest, kStamp), kManifest,
         SignatureResult::WrongKeyId},
        {"changed manifest", key, signature, std::string(kManifest) + " ",
         SignatureResult::BadSignature},
        {"minisign's own trusted comment", key,
         SignedText(*keys, kManifest, "timestamp:1797619017\tfile:manifest.xml\thashed"), kManifest,
         SignatureResult::BadReleaseStamp},
    };
    // The last row is validly signed, but its comment has no serial and expiry, so it fails only
    // at the stamp. The changed manifest gains a single space, which is enough to break the
    // signature.
    for (const Case& c : cases) {
        // Starts with 1 and 2, values the signed stamp does not contain, so a failed call that
        // wrote to the output would show. On success both must be replaced by serial 7 and the
        // expiry time.
        ReleaseStamp stamp{1, 2};
        EXPECT_EQ(c.expected, VerifyRelease(c.key, c.signature, c.manifest, &stamp)) << c.name;
        if (c.expected == SignatureResult::Ok) {
            EXPECT_EQ(7u, stamp.serial) << c.name;
            EXPECT_EQ("2031-05-01T12:00:00Z", FormatUtcTime(stamp.expires)) << c.name;
        } else {
            EXPECT_EQ(1u, stamp.serial) << c.name;
            EXPECT_EQ(2, stamp.expires) << c.name;
        }
    }
}

TEST(ReleaseKeyTest, BuiltInKeyIsEmptyOrAPublicKey) {
    // An empty key is allowed and reported as skipped rather than passed, so the test output tells
    // that no key was looked at.
    if (kReleasePublicKey.empty()) {
        GTEST_SKIP() << "development build: no release key";
    }
    PublicKey key;
    EXPECT_EQ(SignatureResult::Ok, ParsePublicKey(kReleasePublicKey, &key));
}
