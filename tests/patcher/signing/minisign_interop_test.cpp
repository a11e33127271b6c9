// Both ways with the real `minisign` program: it verifies what we sign (key file and -P key
// line), and we verify what it signs with its own keys (unencrypted, and encrypted with a
// password read from standard input), in its default and its legacy form.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "patcher/signing/key_files.h"
#include "patcher/signing/signing.h"
#include "tests/patcher/signing/signing_fixture.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;

namespace {

constexpr char kStamp[] = "serial:12 expires:2030-06-30T00:00:00Z";
constexpr char kManifest[] = "<HaldenPatcher>\n  <Product Name=\"Crownfall\"/>\n</HaldenPatcher>\n";

class MinisignTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::system("command -v minisign >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "minisign is not installed";
        }
        WriteFile(dir_ / "manifest.xml", kManifest);
    }

    // Runs minisign in the test directory with input on standard input; answers its exit code
    // and keeps what it printed in output_.
    int Minisign(const std::string& arguments, const std::string& input = "") {
        WriteFile(dir_ / "stdin", input);
        std::string command =
            "cd '" + dir_.path() + "' && minisign " + arguments + " <stdin >output 2>&1";
        int status = std::system(command.c_str());
        output_ = ReadFile(dir_ / "output");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // What we make of minisign's signature of the manifest.
    SignatureResult VerifyTheirs(const std::string& publicKeyFile, const std::string& signatureFile,
                                 ReleaseStamp* stamp) {
        return VerifyRelease(ReadFile(dir_ / publicKeyFile), ReadFile(dir_ / signatureFile),
                             ReadFile(dir_ / "manifest.xml"), stamp);
    }

    void SignOurs(const SecretKey& key) {
        const std::string manifest = ReadFile(dir_ / "manifest.xml");
        SignatureFile file;
        ASSERT_EQ(SignatureResult::Ok, SignBytes(key, Bytes(manifest), manifest.size(), kStamp,
                                                 "signature from a test", &file));
        ASSERT_EQ(SignatureResult::Ok,
                  WriteSignatureFile(SignatureFilePath(dir_ / "manifest.xml").c_str(), file));
    }

    TempDir dir_;
    std::string output_;
};

}  // namespace

TEST_F(MinisignTest, VerifiesOurSignatureWithTheKeyFileAndTheKeyLine) {
    auto keys = MakeKeyPair();
    WriteFile(dir_ / "ours.pub", FormatPublicKeyFile(keys->publicKey));
    SignOurs(keys->secretKey);

    EXPECT_EQ(0, Minisign("-Vm manifest.xml -p ours.pub")) << output_;
    EXPECT_NE(std::string::npos, output_.find(std::string("Trusted comment: ") + kStamp))
        << output_;
    EXPECT_EQ(0, Minisign("-Vm manifest.xml -P " + FormatPublicKeyLine(keys->publicKey)))
        << output_;
    EXPECT_EQ(0, Minisign("-V -H -m manifest.xml -p ours.pub")) << "prehashed: " << output_;

    WriteFile(dir_ / "manifest.xml", std::string(kManifest) + "<!-- changed -->");
    EXPECT_NE(0, Minisign("-Vm manifest.xml -p ours.pub")) << output_;
}

TEST_F(MinisignTest, WeVerifyItsSignaturesMadeWithAnUnencryptedKey) {
    ASSERT_EQ(0, Minisign("-G -W -p theirs.pub -s theirs.key")) << output_;
    ASSERT_EQ(0, Minisign("-S -W -s theirs.key -m manifest.xml -x default.minisig -t '" +
                          std::string(kStamp) + "'"))
        << output_;
    ASSERT_EQ(0, Minisign("-S -l -W -s theirs.key -m manifest.xml -x legacy.minisig -t '" +
                          std::string(kStamp) + "'"))
        << output_;
    ASSERT_EQ(0, Minisign("-S -W -s theirs.key -m manifest.xml -x plain.minisig")) << output_;

    ReleaseStamp stamp;
    EXPECT_EQ(SignatureResult::Ok, VerifyTheirs("theirs.pub", "default.minisig", &stamp));
    EXPECT_EQ(12u, stamp.serial);
    EXPECT_EQ(SignatureResult::Ok, VerifyTheirs("theirs.pub", "legacy.minisig", &stamp));
    SignatureFile legacy;
    ASSERT_EQ(SignatureResult::Ok, ParseSignatureFile(ReadFile(dir_ / "legacy.minisig"), &legacy));
    EXPECT_EQ(SignatureAlgorithm::Pure, legacy.algorithm);
    // Its own trusted comment verifies, but it is no release stamp.
    EXPECT_EQ(SignatureResult::BadReleaseStamp,
              VerifyTheirs("theirs.pub", "plain.minisig", &stamp));

    // Its key file loads, and what we sign with it verifies under its public key.
    SecretKey key;
    ASSERT_EQ(SignatureResult::Ok, LoadSecretKeyFile((dir_ / "theirs.key").c_str(), "", &key));
    SignOurs(key);
    EXPECT_EQ(0, Minisign("-Vm manifest.xml -p theirs.pub")) << output_;
}

TEST_F(MinisignTest, SignsWithOurKeyFilesPlainAndEncrypted) {
    auto keys = MakeKeyPair();
    WriteFile(dir_ / "ours.pub", FormatPublicKeyFile(keys->publicKey));
    std::string plain, encrypted;
    ASSERT_EQ(SignatureResult::Ok,
              FormatSecretKey(keys->secretKey, "", kKeyDerivationMinimum, &plain));
    ASSERT_EQ(SignatureResult::Ok,
              FormatSecretKey(keys->secretKey, "s3cret pass", kKeyDerivationMinimum, &encrypted));
    WriteFile(dir_ / "plain.key", plain);
    WriteFile(dir_ / "encrypted.key", encrypted);

    ASSERT_EQ(0, Minisign("-S -W -s plain.key -m manifest.xml -x a.minisig -t '" +
                          std::string(kStamp) + "'"))
        << output_;
    EXPECT_NE(0, Minisign("-S -s encrypted.key -m manifest.xml -x b.minisig", "wrong\n"));
    ASSERT_EQ(0, Minisign("-S -s encrypted.key -m manifest.xml -x b.minisig -t '" +
                              std::string(kStamp) + "'",
                          "s3cret pass\n"))
        << output_;
    ReleaseStamp stamp;
    EXPECT_EQ(SignatureResult::Ok, VerifyTheirs("ours.pub", "a.minisig", &stamp));
    EXPECT_EQ(SignatureResult::Ok, VerifyTheirs("ours.pub", "b.minisig", &stamp));
}

// minisign's own encrypted key costs about 1 GiB and a few seconds of scrypt, once for it to
// make the key and once for us to open it.
TEST_F(MinisignTest, OpensItsPasswordKeyAndSignsForIt) {
    ASSERT_EQ(0, Minisign("-G -p theirs.pub -s theirs.key", "pass word\npass word\n")) << output_;
    SecretKey key;
    ASSERT_EQ(SignatureResult::Ok,
              LoadSecretKeyFile((dir_ / "theirs.key").c_str(), "pass word", &key));
    SignOurs(key);
    EXPECT_EQ(0, Minisign("-Vm manifest.xml -p theirs.pub")) << output_;
}
