// minisign's text formats: public keys in both forms, secret keys plain and encrypted, signature
// files; every malformed field ends in the result that names it.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <set>
#include <string>

#include "patcher/signing/minisign.h"
#include "tests/patcher/signing/signing_fixture.h"

using namespace testing_support;

namespace {

// A public key made by `minisign -G`, and the key id minisign printed for it.
constexpr char kMinisignKeyLine[] = "RWROh4D8tooyrvDJ7FPeXK94zwqiIJJWL/xk1TI6aWLSQo56LGOxGET0";
constexpr char kMinisignKeyId[] = "AE328AB6FC80874E";

// Encodes with the standard alphabet and padding. The length macro counts the terminating zero
// byte, which the last step drops: 3 bytes ask for 5 characters and leave 4.
std::string Base64(const std::string& bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), 0);
    sodium_bin2base64(text.data(), text.size(), Bytes(bytes), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();
    return text;
}

// Decodes strictly: no characters are skipped, and with no end pointer given, libsodium fails if
// it can't consume the whole text. The buffer starts at the text's length, which is more than
// decoding can need, and shrinks to the real length afterwards.
std::string Unbase64(const std::string& text) {
    std::string bytes(text.size(), 0);
    size_t length = 0;
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_EQ(0, sodium_base642bin(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(),
                                   text.data(), text.size(), nullptr, &length, nullptr,
                                   sodium_base64_VARIANT_ORIGINAL));
    bytes.resize(length);
    return bytes;
}

// Replaces the decoded bytes of a line at offset.
std::string PatchLine(const std::string& line, size_t offset, const std::string& bytes) {
    std::string blob = Unbase64(line);
    // Overwrites as many bytes as it inserts, so the blob keeps its length as long as the patch
    // ends inside it. A patch reaching past the end would lengthen the blob, and a test would then
    // fail on the length and not on the field it means to change.
    blob.replace(offset, bytes.size(), bytes);
    return Base64(blob);
}

// The line with one byte of its blob changed, whatever that byte was.
std::string FlipByte(const std::string& line, size_t offset) {
    std::string blob = Unbase64(line);
    // The offset must lie inside the decoded blob, since the index is not checked.
    blob[offset] = static_cast<char>(blob[offset] ^ 0x01);
    return Base64(blob);
}

// Writes the lowest byte first, the order of the numbers in the key file. For 1 << 40 the byte at
// index 5 becomes 1 and the other seven stay 0.
std::string Uint64Bytes(uint64_t value) {
    std::string bytes(8, 0);
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<char>(value >> (8 * i));
    }
    return bytes;
}

// Offsets of the secret key file's fields.
constexpr size_t kKdfAt = 2;
// Follows three two-byte algorithm names, a 32-byte salt and the 8-byte operations limit: 6 + 32 +
// 8 = 46.
constexpr size_t kMemoryAt = 46;
// The key id takes the 8 bytes after the memory limit, 54 to 61, so the 64-byte secret key starts
// at 62. Its first 32 bytes are the seed and the public half follows at 94.
constexpr size_t kPublicHalfAt = 62 + 32;
// The secret key ends at 62 + 64 = 126, where the 32-byte checksum starts, which makes a blob of
// 158 bytes.
constexpr size_t kChecksumAt = 126;

}  // namespace

TEST(PublicKeyTest, ReadsMinisignKeyLineAndShowsItsKeyId) {
    PublicKey key;
    ASSERT_EQ(SignatureResult::Ok, ParsePublicKey(kMinisignKeyLine, &key));
    EXPECT_EQ(kMinisignKeyId, KeyIdText(key.id));
    EXPECT_EQ(kMinisignKeyLine, FormatPublicKeyLine(key));
    // The comment line is compared too, so the formatted file must carry the key id in the same
    // spelling as KeyIdText gives it.
    EXPECT_EQ(std::string("untrusted comment: minisign public key ") + kMinisignKeyId + "\n" +
                  kMinisignKeyLine + "\n",
              FormatPublicKeyFile(key));
}

TEST(PublicKeyTest, FileAndLineFormsWithEitherLineEnd) {
    auto keys = MakeKeyPair();
    std::string file = FormatPublicKeyFile(keys->publicKey);
    // Rebuilt from the same two lines, so the line ends are the only difference from the first
    // form.
    std::string crlf = LinesOf(file)[0] + "\r\n" + LinesOf(file)[1] + "\r\n";
    for (const std::string& text : {file, crlf, FormatPublicKeyLine(keys->publicKey),
                                    FormatPublicKeyLine(keys->publicKey) + "\n"}) {
        PublicKey key;
        ASSERT_EQ(SignatureResult::Ok, ParsePublicKey(text, &key)) << text;
        EXPECT_EQ(keys->publicKey.id, key.id);
        EXPECT_EQ(keys->publicKey.key, key.key);
    }
}

// The blob has 2 + 8 + 32 = 42 bytes, which is exactly 56 characters without padding, so 55 or 57
// characters cannot be a key. One line feed at the end is allowed, but a space or a second line
// feed is not. The last two rows keep the right length and change only the algorithm name, so they
// must get past the shape checks and end in UnsupportedAlgorithm.
TEST(PublicKeyTest, MalformedKeysNameWhatIsWrong) {
    const std::string line = kMinisignKeyLine;
    const std::string comment = "untrusted comment: minisign public key\n";
    struct Case {
        std::string text;
        SignatureResult expected;
    } cases[] = {
        {"", SignatureResult::MalformedKey},
        {line.substr(0, 55), SignatureResult::MalformedKey},
        {line + "A", SignatureResult::MalformedKey},
        {line.substr(0, 52) + "AA==", SignatureResult::MalformedKey},  // 40 bytes, padded
        {"*" + line.substr(1), SignatureResult::MalformedKey},
        {line + " ", SignatureResult::MalformedKey},
        {line + "\n\n", SignatureResult::MalformedKey},
        {"comment: x\n" + line, SignatureResult::MalformedKey},
        {"untrusted comment: a\x01z\n" + line, SignatureResult::MalformedKey},
        {comment + line + "\n" + line, SignatureResult::MalformedKey},
        {"untrusted comment: " + std::string(kMaxKeyTextSize, 'x') + "\n" + line,
         SignatureResult::MalformedKey},
        {PatchLine(line, 0, "ED"), SignatureResult::UnsupportedAlgorithm},
        {comment + PatchLine(line, 0, "Sc"), SignatureResult::UnsupportedAlgorithm},
    };
    for (const Case& c : cases) {
        PublicKey key;
        EXPECT_EQ(c.expected, ParsePublicKey(c.text, &key)) << c.text;
    }
}

TEST(SecretKeyTest, UnencryptedKeyRoundTripsAndIgnoresAPassword) {
    auto keys = MakeKeyPair();
    std::string text;
    // An empty password makes the formatter write the key unencrypted. That is why the parser
    // accepts both passwords below: there is nothing to decrypt.
    ASSERT_EQ(SignatureResult::Ok,
              FormatSecretKey(keys->secretKey, "", kKeyDerivationMinimum, &text));
    for (const char* password : {"", "anything"}) {
        SecretKey key;
        ASSERT_EQ(SignatureResult::Ok, ParseSecretKey(text, password, &key));
        EXPECT_EQ(keys->secretKey.id, key.id);
        EXPECT_EQ(keys->secretKey.key, key.key);
    }
}

TEST(SecretKeyTest, EncryptedKeyNeedsItsPassword) {
    auto keys = MakeKeyPair();
    std::string text;
    // The minimum limits keep the password derivation cheap, as every attempt to open the key
    // repeats it.
    ASSERT_EQ(SignatureResult::Ok,
              FormatSecretKey(keys->secretKey, "correct horse", kKeyDerivationMinimum, &text));
    EXPECT_EQ("untrusted comment: minisign encrypted secret key", LinesOf(text)[0]);
    SecretKey key;
    // An empty password counts as none given and has its own result, so a caller can tell when to
    // ask for one. The wrong password in the next check differs from the right one only in its
    // last letter.
    EXPECT_EQ(SignatureResult::PasswordRequired, ParseSecretKey(text, "", &key));
    EXPECT_EQ(SignatureResult::WrongPassword, ParseSecretKey(text, "correct horsf", &key));
    ASSERT_EQ(SignatureResult::Ok, ParseSecretKey(text, "correct horse", &key));
    EXPECT_EQ(keys->secretKey.id, key.id);
    EXPECT_EQ(keys->secretKey.key, key.key);
}

TEST(SecretKeyTest, KeyDerivationLimitsAboveTheDefaultAreRefused) {
    auto keys = MakeKeyPair();
    std::string text;
    // Only the memory is above the default, so the refusal must come from the memory limit and not
    // from the operations.
    KeyDerivationLimits huge = {kKeyDerivationDefault.operations,
                                kKeyDerivationDefault.memoryBytes * 2};
    EXPECT_EQ(SignatureResult::MalformedKey, FormatSecretKey(keys->secretKey, "pw", huge, &text));

    // A file asking for 1 TiB must be refused before anything is allocated.
    ASSERT_EQ(SignatureResult::Ok,
              FormatSecretKey(keys->secretKey, "pw", kKeyDerivationMinimum, &text));
    auto lines = LinesOf(text);
    // Patches the memory field alone and leaves the rest of the key file valid, with the correct
    // password given below, so the limit is the only reason left to refuse it.
    lines[1] = PatchLine(lines[1], kMemoryAt, Uint64Bytes(uint64_t{1} << 40));
    SecretKey key;
    EXPECT_EQ(SignatureResult::MalformedKey, ParseSecretKey(JoinLines(lines), "pw", &key));
}

TEST(SecretKeyTest, MalformedUnencryptedKeys) {
    auto keys = MakeKeyPair();
    std::string text;
    ASSERT_EQ(SignatureResult::Ok,
              FormatSecretKey(keys->secretKey, "", kKeyDerivationMinimum, &text));
    const auto lines = LinesOf(text);
    // Clears bytes 126 to 157. The result serves as an accepted case itself and as the base for
    // the changed public half, which a real checksum would otherwise catch first.
    const std::string zeroChecksum = PatchLine(lines[1], kChecksumAt, std::string(32, '\0'));
    // Each row replaces only the second line. Offset 70 lies in the seed, which spans 62 to 93, so
    // that change breaks the checksum. The truncated row drops a whole group of four characters
    // and stays valid base64, but holds 156 bytes and not 158.
    struct Case {
        const char* name;
        std::string line;
        SignatureResult expected;
    } cases[] = {
        // `minisign -G -W` writes a zero checksum: accepted.
        {"zero checksum", zeroChecksum, SignatureResult::Ok},
        {"changed checksum", FlipByte(lines[1], kChecksumAt), SignatureResult::MalformedKey},
        {"changed key", FlipByte(lines[1], 70), SignatureResult::MalformedKey},
        // The checksum cannot tell, but the public half no longer belongs to the seed.
        {"public half changed", FlipByte(zeroChecksum, kPublicHalfAt),
         SignatureResult::MalformedKey},
        {"truncated", lines[1].substr(0, lines[1].size() - 4), SignatureResult::MalformedKey},
        {"signature algorithm", PatchLine(lines[1], 0, "ED"),
         SignatureResult::UnsupportedAlgorithm},
        {"key derivation", PatchLine(lines[1], kKdfAt, "Ar"),
         SignatureResult::UnsupportedAlgorithm},
        {"checksum algorithm", PatchLine(lines[1], 4, "B3"), SignatureResult::UnsupportedAlgorithm},
    };
    for (const Case& c : cases) {
        SecretKey key;
        EXPECT_EQ(c.expected, ParseSecretKey(lines[0] + "\n" + c.line + "\n", "", &key)) << c.name;
    }
    SecretKey key;
    // Unlike a public key, a secret key is not accepted as a bare line without its comment, and a
    // third line is refused as well.
    EXPECT_EQ(SignatureResult::MalformedKey, ParseSecretKey(lines[1], "", &key));
    EXPECT_EQ(SignatureResult::MalformedKey,
              ParseSecretKey(text + "untrusted comment: again\n", "", &key));
}

TEST(SignatureFileTest, RoundTripsWithEitherLineEndAndWithoutTheLastLineFeed) {
    auto keys = MakeKeyPair();
    const std::string text = SignedText(*keys, "data", "serial:1 expires:2030-01-01T00:00:00Z");
    SignatureFile file;
    ASSERT_EQ(SignatureResult::Ok, ParseSignatureFile(text, &file));
    EXPECT_EQ(SignatureAlgorithm::Prehashed, file.algorithm);
    EXPECT_EQ("signature from a test", file.untrustedComment);
    EXPECT_EQ("serial:1 expires:2030-01-01T00:00:00Z", file.trustedComment);
    EXPECT_EQ(keys->publicKey.id, file.keyId);
    EXPECT_EQ(text, FormatSignatureFile(file));

    std::string crlf;
    for (const std::string& line : LinesOf(text)) {
        crlf += line + "\r\n";
    }
    // The second variant loses only its final line feed. Both are compared with the original text
    // after formatting, because the writer ends each line with a line feed whatever the parser was
    // given.
    for (const std::string& variant : {crlf, text.substr(0, text.size() - 1)}) {
        SignatureFile again;
        ASSERT_EQ(SignatureResult::Ok, ParseSignatureFile(variant, &again));
        EXPECT_EQ(text, FormatSignatureFile(again));
    }
}

TEST(SignatureFileTest, MalformedFilesNameWhatIsWrong) {
    auto keys = MakeKeyPair();
    const auto good = LinesOf(SignedText(*keys, "data", "serial:1 expires:2030-01-01T00:00:00Z"));
    // Copies the good lines on each call, so one row's change cannot leak into the next. Index 0
    // is the untrusted comment, 1 the signature, 2 the trusted comment and 3 the global signature.
    auto with = [&](size_t index, const std::string& line) {
        auto lines = good;
        lines[index] = line;
        return JoinLines(lines);
    };
    // Removing four characters from the front takes away three bytes and leaves valid base64, so
    // those rows test the length. The global signature's 64 bytes make 88 characters ending in two
    // padding signs. Character 86 then carries two bits of data and four that must be zero; B
    // stands for 1 and sets one of those four, which a lenient decoder would ignore.
    struct Case {
        const char* name;
        std::string text;
        SignatureResult expected;
    } cases[] = {
        {"empty", "", SignatureResult::Malformed},
        {"three lines", JoinLines({good[0], good[1], good[2]}), SignatureResult::Malformed},
        {"five lines", JoinLines(good) + "x\n", SignatureResult::Malformed},
        {"blank line after", JoinLines(good) + "\n", SignatureResult::Malformed},
        {"untrusted prefix", with(0, "untrusted comment:x"), SignatureResult::Malformed},
        {"trusted prefix", with(2, "Trusted comment: x"), SignatureResult::Malformed},
        {"control byte in comment", with(2, good[2] + "\x1b[2J"), SignatureResult::Malformed},
        {"carriage return in comment", with(0, "untrusted comment: a\rb"),
         SignatureResult::Malformed},
        {"signature short", with(1, good[1].substr(4)), SignatureResult::Malformed},
        {"signature long", with(1, good[1] + "AAAA"), SignatureResult::Malformed},
        {"signature not base64", with(1, "!" + good[1].substr(1)), SignatureResult::Malformed},
        {"global signature short", with(3, good[3].substr(4)), SignatureResult::Malformed},
        {"global signature padding bits", with(3, good[3].substr(0, 85) + "B=="),
         SignatureResult::Malformed},
        {"too large", with(0, "untrusted comment: " + std::string(kMaxSignatureFileSize, 'x')),
         SignatureResult::Malformed},
        {"algorithm", with(1, PatchLine(good[1], 0, "Ex")), SignatureResult::UnsupportedAlgorithm},
    };
    for (const Case& c : cases) {
        SignatureFile file;
        EXPECT_EQ(c.expected, ParseSignatureFile(c.text, &file)) << c.name;
    }
}

TEST(SignatureResultTest, EveryResultHasItsOwnText) {
    std::set<std::string> texts;
    // Walks the codes as integers from 0, so the results must be numbered without gaps and
    // WriteFailed must stay the last one. A result added after it would not be covered.
    for (int code = 0; code <= static_cast<int>(SignatureResult::WriteFailed); ++code) {
        texts.insert(SignatureResultText(static_cast<SignatureResult>(code)));
    }
    // The set drops duplicates, so two results sharing a text make it smaller than the number of
    // codes.
    EXPECT_EQ(static_cast<size_t>(SignatureResult::WriteFailed) + 1, texts.size());
}
