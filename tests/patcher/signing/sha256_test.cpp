// SHA-256: the standard test vectors, fed whole and in pieces of every awkward size, files of
// several read chunks, and the hex form.
#include <gtest/gtest.h>

#include <string>

#include "patcher/signing/sha256.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;

namespace {

// Checks the SHA-256 code against messages with known digests. The same table feeds the one-call
// function, the incremental hash in pieces of several sizes, the file reader and the hex parser,
// and results are compared in lowercase hex. The incremental hash must give the same digest
// however its input is cut, and must be ready for a new message after finishing.
struct Vector {
    std::string message;
    const char* digest;
};

// Later tests pick rows by index: 0 is the empty message, 1 is "abc" and 5 is the million letters,
// so new rows belong at the end.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
     "opqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"The quick brown fox jumps over the lazy dog",
     "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

}  // namespace

TEST(Sha256Test, KnownVectorsWholeAndInPieces) {
    for (const Vector& v : kVectors) {
        EXPECT_EQ(v.digest, Sha256Hex(Sha256Of(v.message.data(), v.message.size())));
        // The sizes surround the 64-byte block and the padding boundary: after 55 bytes the marker
        // byte and the 8-byte length still fit in the block, after 56 they don't.
        for (size_t piece : {1, 3, 55, 56, 63, 64, 65, 4096}) {
            // A piece longer than the message would only repeat the whole feed. The empty message
            // is let through, so that finishing without any update is tested.
            if (piece > v.message.size() && !v.message.empty()) {
                continue;
            }
            Sha256 hash;
            for (size_t at = 0; at < v.message.size(); at += piece) {
                // The last piece may be shorter: a million bytes in pieces of 4096 end with one of
                // 576.
                hash.Update(v.message.data() + at, std::min(piece, v.message.size() - at));
            }
            EXPECT_EQ(v.digest, Sha256Hex(hash.Finish())) << v.message.size() << "/" << piece;
        }
    }
}

TEST(Sha256Test, FinishStartsAnew) {
    Sha256 hash;
    hash.Update("abc", 3);
    hash.Finish();
    // Nothing was added since the last finish, so this must be the digest of the empty message,
    // with no trace of "abc".
    EXPECT_EQ(kVectors[0].digest, Sha256Hex(hash.Finish()));
    hash.Update("abc", 3);
    EXPECT_EQ(kVectors[1].digest, Sha256Hex(hash.Finish()));
}

TEST(Sha256Test, FilesAcrossReadChunks) {
    TempDir dir;
    WriteFile(dir / "million", kVectors[5].message);
    WriteFile(dir / "empty", "");
    Sha256Digest digest;
    ASSERT_TRUE(Sha256OfFile((dir / "million").c_str(), &digest));
    EXPECT_EQ(kVectors[5].digest, Sha256Hex(digest));
    ASSERT_TRUE(Sha256OfFile((dir / "empty").c_str(), &digest));
    EXPECT_EQ(kVectors[0].digest, Sha256Hex(digest));
    EXPECT_FALSE(Sha256OfFile((dir / "missing").c_str(), &digest));
    // Linux lets a directory be opened for reading and fails only at the read, so that error must
    // be reported and not taken for an empty file.
    EXPECT_FALSE(Sha256OfFile(dir.path().c_str(), &digest));
}

TEST(Sha256Test, HexFormTakesEitherCaseAndNothingElse) {
    Sha256Digest digest;
    ASSERT_TRUE(ParseSha256Hex("BA7816BF8F01CFEA414140DE5DAE2223b00361a396177a9cb410ff61f20015ad",
                               &digest));
    EXPECT_EQ(kVectors[1].digest, Sha256Hex(digest));
    const std::string good = kVectors[1].digest;
    // The first three have the wrong length. The other four have exactly 64 characters, so only a
    // check of each character can refuse them.
    for (const std::string& bad :
         {std::string(), good.substr(1), good + "0", "g" + good.substr(1), " " + good.substr(1),
          good.substr(0, 63) + "\n", "0x" + good.substr(2)}) {
        EXPECT_FALSE(ParseSha256Hex(bad, &digest)) << bad;
    }
}
