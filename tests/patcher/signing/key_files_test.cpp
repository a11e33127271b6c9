// The publishing side's files: the password from the environment or a file, the secret key
// file, and the signature file written beside what was signed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "patcher/signing/key_files.h"
#include "tests/patcher/signing/signing_fixture.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;

namespace {

// Drives the key file functions against real files in a directory each test gets for itself.
// Password lookups go through a process environment variable and through files, and the fixture
// clears the variable after each test. The key and signature tests build their input with the
// formatting and signing functions, then check the result code, the loaded key or the bytes on
// disk.
constexpr char kVariable[] = "CROWNFALL_TEST_KEY_PASSWORD";

class KeyFilesTest : public ::testing::Test {
  protected:
    // The environment outlives a single test, so a value left set here would win over the password
    // file in a test that runs later.
    void TearDown() override { unsetenv(kVariable); }

    std::string Password(const char* variable, const char* file) {
        auto password = ReadKeyPassword(variable, file);
        return password ? std::string(password->view()) : "<none>";
    }

    TempDir dir_;
};

}  // namespace

TEST_F(KeyFilesTest, PasswordFromTheEnvironmentFirstThenTheFilesFirstLine) {
    // The three files differ only in what follows the first line, so a line feed, a carriage
    // return with line feed, or no line end at all must not become part of the password.
    WriteFile(dir_ / "lf", "from file\nsecond line\n");
    WriteFile(dir_ / "crlf", "from file\r\n");
    WriteFile(dir_ / "bare", "from file");
    for (const char* name : {"lf", "crlf", "bare"}) {
        EXPECT_EQ("from file", Password(kVariable, (dir_ / name).c_str())) << name;
    }
    EXPECT_EQ("<none>", Password(kVariable, (dir_ / "missing").c_str()));
    EXPECT_EQ("<none>", Password(kVariable, nullptr));
    EXPECT_EQ("<none>", Password(nullptr, nullptr));

    // From here the variable wins over the file, and a null variable name skips it even though it
    // is set.
    setenv(kVariable, "from environment", 1);
    EXPECT_EQ("from environment", Password(kVariable, (dir_ / "lf").c_str()));
    EXPECT_EQ("from file", Password(nullptr, (dir_ / "lf").c_str()));
}

TEST_F(KeyFilesTest, LoadsASecretKeyFile) {
    auto keys = MakeKeyPair();
    std::string text;
    ASSERT_EQ(SignatureResult::Ok,
              FormatSecretKey(keys->secretKey, "pw", kKeyDerivationMinimum, &text));
    WriteFile(dir_ / "release.key", text);
    // A valid key padded past the size limit with line feeds. It must end in ReadFailed and not
    // MalformedKey, so the size is refused when the file is read.
    WriteFile(dir_ / "huge.key", text + std::string(kMaxKeyTextSize, '\n'));

    SecretKey key;
    ASSERT_EQ(SignatureResult::Ok, LoadSecretKeyFile((dir_ / "release.key").c_str(), "pw", &key));
    EXPECT_EQ(keys->secretKey.key, key.key);
    EXPECT_EQ(SignatureResult::WrongPassword,
              LoadSecretKeyFile((dir_ / "release.key").c_str(), "wrong", &key));
    EXPECT_EQ(SignatureResult::ReadFailed,
              LoadSecretKeyFile((dir_ / "missing.key").c_str(), "pw", &key));
    EXPECT_EQ(SignatureResult::ReadFailed,
              LoadSecretKeyFile((dir_ / "huge.key").c_str(), "pw", &key));
}

TEST_F(KeyFilesTest, SignatureFileReplacesTheOldOneWhole) {
    auto keys = MakeKeyPair();
    const std::string path = SignatureFilePath(dir_ / "manifest.xml");
    EXPECT_EQ(dir_ / "manifest.xml.minisig", path);
    // The old content has more than 400 bytes, so writing over it without truncating would leave a
    // tail that the comparison below catches.
    WriteFile(path, "an older signature that is longer than the new one will be, by far: " +
                        std::string(400, 'x'));

    SignatureFile file;
    ASSERT_EQ(SignatureResult::Ok,
              SignBytes(keys->secretKey, Bytes("m"), 1, "serial:1 expires:2030-01-01T00:00:00Z",
                        "signature from a test", &file));
    ASSERT_EQ(SignatureResult::Ok, WriteSignatureFile(path.c_str(), file));
    EXPECT_EQ(FormatSignatureFile(file), ReadFile(path));
    // No file with the added suffix may stay behind after a successful write.
    EXPECT_FALSE(Exists(path + ".new"));

    EXPECT_EQ(SignatureResult::WriteFailed,
              WriteSignatureFile((dir_ / "no/such/dir/x.minisig").c_str(), file));
}
