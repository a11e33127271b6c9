// A signed release end to end: the publishing tool signs the served manifest, nginx serves it,
// the engine built with the matching key verifies and installs it; the next release's serial
// follows on by itself; minisign itself accepts the signature; the command line takes the key's
// password from the environment only.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "patcher/core/patcher.h"
#include "patcher/core/release_check.h"
#include "patcher/signing/key_files.h"
#include "patcher/signing/sha256.h"
#include "patcher/signing/signing.h"
#include "publish/file_io.h"
#include "publish/publisher.h"
#include "publish/served_manifest.h"
#include "tests/publish/release_fixture.h"
#include "tests/support/nginx.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/recording_patcher.h"

namespace {

using namespace publish_testing;
using testing_support::Notation;
using testing_support::RecordingPatcher;

constexpr char kManifestPath[] = "/crownfall/manifest.xml.gz";

// Each test gets its own key pair, release trees and output directory. The first Publish starts
// the server on root(); a later one writes the next release under the running server, just as a
// live site is updated.
class SignedPublishTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so no test signs with an unfilled
    // key.
    void SetUp() override { ASSERT_TRUE(GenerateKeyPair(&publicKey_, &secretKey_)); }

    std::string root() const { return out_.path() + "/root"; }
    // Without a serial the publisher picks one itself from the release already in root(). Call
    // this before Update, which takes its port from the server created here.
    void Publish(std::optional<uint64_t> serial = std::nullopt) {
        publish::PublishOptions options = releases_.Options(root());
        options.signingKey = &secretKey_;
        options.serial = serial;
        std::string error;
        ASSERT_TRUE(publish::Publish(options, nullptr, nullptr, &error)) << error;
        // Created after the first release is in place and then kept, so the port stays the same
        // across releases.
        if (!nginx_) {
            nginx_ = std::make_unique<testing_support::NginxServer>(root());
        }
    }
    // Retrieval, scan and patch run in game with the release key built in; the error codes.
    std::vector<int> Update(const std::string& game) {
        // Constructed before the patcher and so destroyed after it: the patcher spends its whole
        // life with the game directory as the current one.
        testing_support::CurrentDirectory inGame(game);
        RecordingPatcher patcher(Notation::Tree);
        // Must be set before Initialize, which already retrieves the manifest and checks its
        // signature against this key.
        PatchDriverTestPeer(DriverOf(patcher)).releaseKey = FormatPublicKeyLine(publicKey_);
        patcher.SetAutoScan(false);
        // Scan and patch are skipped when the manifest is refused, so the returned list then holds
        // just the codes of the retrieval.
        if (patcher.Initialize("127.0.0.1", nginx_->port(), kManifestPath, kFlagWait)) {
            EXPECT_TRUE(patcher.StartScan(nullptr, kFlagWait));
            EXPECT_TRUE(patcher.StartPatch(kFlagWait));
        }
        return patcher.ErrorCodes();
    }
    // Reads the stamp back from the published files, not from the options. 0 means that no stamp
    // was found, so the tests publish with serials above 0.
    uint64_t PublishedSerial() {
        const std::optional<ReleaseStamp> stamp =
            publish::PreviousReleaseStamp(root() + kManifestPath);
        return stamp ? stamp->serial : 0;
    }

    PublicKey publicKey_;
    SecretKey secretKey_;
    Releases releases_;
    TempDir out_;
    // Declared after out_, so the server object is destroyed before the directory it serves.
    std::unique_ptr<testing_support::NginxServer> nginx_;
};

TEST_F(SignedPublishTest, EngineInstallsTheSignedReleaseAndRemembersItsSerial) {
    Publish(41);
    TempDir game;
    EXPECT_EQ(std::vector<int>{}, Update(game.path()));
    EXPECT_EQ(releases_.version(2).files.at("data/big.pak"),
              testing_support::ReadFile(game / "data/big.pak"));
    // The engine keeps the accepted serial in a file of the game directory, so it carries over to
    // the new patcher that the next Update creates.
    EXPECT_EQ(41u, ReadAcceptedSerial((game / kReleaseStateName).c_str()));

    // The next release counts on from the one it replaces; one below it is refused.
    Publish();
    // No serial was passed: the publisher found 41 in the release it replaces and took 41 + 1.
    EXPECT_EQ(42u, PublishedSerial());
    EXPECT_EQ(std::vector<int>{}, Update(game.path()));
    EXPECT_EQ(42u, ReadAcceptedSerial((game / kReleaseStateName).c_str()));
    // A serial must grow: one below the published one is refused, and so is the same one.
    for (const uint64_t serial : {40u, 42u}) {
        publish::PublishOptions options = releases_.Options(root());
        options.signingKey = &secretKey_;
        options.serial = serial;
        std::string error;
        EXPECT_FALSE(publish::Publish(options, nullptr, nullptr, &error)) << serial;
        // The message is checked too, so that a publish failing for some other reason does not
        // pass for a refused serial.
        EXPECT_NE(std::string::npos,
                  error.find("--serial " + std::to_string(serial) + " is not above"))
            << error;
        // The refusal must come before the served files are touched: the stamp still reads 42.
        EXPECT_EQ(42u, PublishedSerial());
    }
}

TEST_F(SignedPublishTest, EveryServedFileCarriesItsSha256) {
    Publish(1);
    const std::string served = testing_support::ReadFile(root() + kManifestPath);
    const std::optional<std::string> text = ManifestTextOf(served, 5000000);
    ASSERT_TRUE(text);
    const std::string xml = *text;
    const std::string big = releases_.version(2).files.at("data/big.pak");
    const std::string changes = "1.2.0\n- a new map\n";
    // Two samples, a game file and the change notes, whose text must match what Releases writes.
    // The hash is that of the file's own contents, and the space before SHA256 keeps the search
    // from matching the tail of a longer attribute name.
    for (const std::string* bytes : {&big, &changes}) {
        EXPECT_NE(
            std::string::npos,
            xml.find(" SHA256=\"" + Sha256Hex(Sha256Of(bytes->data(), bytes->size())) + "\""));
    }
}

TEST_F(SignedPublishTest, ManifestChangedOnTheServerIsRefused) {
    Publish(5);
    // The manifest is replaced by a well-formed one while the signature of the real one stays
    // beside it, so the signature check is what has to stop it.
    testing_support::WriteFile(root() + kManifestPath,
                               testing_support::Gzip("<HaldenPatcher><Product Name='Crownfall'>"
                                                     "<File Name='evil.exe'/></Product>"
                                                     "</HaldenPatcher>"));
    TempDir game;
    EXPECT_EQ(std::vector<int>{kResultSignature}, Update(game.path()));
    // The refusal comes before anything is written to the game directory.
    EXPECT_TRUE(testing_support::ReadTree(game.path()).empty());
}

TEST_F(SignedPublishTest, MinisignVerifiesThePublishedManifest) {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "minisign is not installed";
    }
    Publish(3);
    // minisign looks for the signature in the manifest's name plus ".minisig" and takes the key as
    // bare base64 after -P, so this also checks the publisher's file name and FormatPublicKeyLine.
    const std::string command = "minisign -q -Vm '" + root() + kManifestPath + "' -P '" +
                                FormatPublicKeyLine(publicKey_) + "' >/dev/null 2>&1";
    EXPECT_EQ(0, std::system(command.c_str()));
}

// The same command runs twice and just the environment differs, so the password alone decides
// between failure and success.
TEST_F(SignedPublishTest, CommandLineSignsWithThePasswordFromTheEnvironment) {
    std::string keyText;
    ASSERT_EQ(SignatureResult::Ok,
              FormatSecretKey(secretKey_, "sesame", kKeyDerivationMinimum, &keyText));
    testing_support::WriteFile(out_ / "release.key", keyText);
    const std::string tool = std::string(CROWNFALL_BINARY_DIR) + "/publish/crownfall-publish";
    const std::string command = "'" + tool + "' --version 1.2.0 --key '" + (out_ / "release.key") +
                                "' --serial 9 --expires 2 '" + releases_.dir(2) + "' '" + root() +
                                "' >/dev/null 2>&1";
    // The variable may be inherited from the shell that started the tests, which would let the
    // first run succeed.
    unsetenv("CROWNFALL_KEY_PASSWORD");
    EXPECT_NE(0, std::system(command.c_str()));  // no password: the key stays shut
    setenv("CROWNFALL_KEY_PASSWORD", "sesame", 1);
    EXPECT_EQ(0, std::system(command.c_str()));
    unsetenv("CROWNFALL_KEY_PASSWORD");
    EXPECT_EQ(9u, PublishedSerial());
    std::string signature;
    ASSERT_TRUE(publish::ReadWholeFile(root() + kManifestPath + ".minisig", &signature));
    SignatureFile file;
    ASSERT_EQ(SignatureResult::Ok, ParseSignatureFile(signature, &file));
    ReleaseStamp stamp;
    // Serial and expiry travel in the trusted comment of the signature file.
    ASSERT_TRUE(ParseReleaseStamp(file.trustedComment, &stamp));
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // The clock is read after the tool has run, so an expiry two days from signing lies at or just
    // under now + 172800. The bounds accept more than 86400 and at most 172860 seconds.
    EXPECT_GT(stamp.expires, now + 86400);
    EXPECT_LE(stamp.expires, now + 2 * 86400 + 60);
}

}  // namespace
