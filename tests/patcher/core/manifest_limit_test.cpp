// The main manifest's size against a real nginx: a manifest above the old 5,000,000-byte buffer
// (a signed release of 100,000 files inflates to about 19 MB) is taken whole, signed or not, up
// to the parser's cap; one byte more is refused without a tree.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "patcher/core/patch_driver.h"
#include "patcher/core/release_check.h"
#include "patcher/manifest/distribution.h"
#include "patcher/manifest/manifest_document.h"
#include "patcher/signing/signing.h"
#include "platform/thread.h"
#include "tests/support/nginx.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;

namespace {

// A manifest of exactly `size` bytes: one file, the rest comments (libxml2 takes no single text
// node above 10 MB).
std::string ManifestOfSize(size_t size) {
    const std::string head =
        "<HaldenPatcher Version='2'><Product Name='Crownfall'><File Name='a' SHA256='" +
        std::string(64, '0') + "'/>";
    const std::string tail = "</Product></HaldenPatcher>";
    const std::string comment = "<!--" + std::string(4088, ' ') + "-->\n";
    std::string text = head;
    text.reserve(size);
    // The size comes out exact in two steps: whole 4096-byte comments while one more still fits
    // beside the tail, then fewer than 4096 spaces. For 6,000,000 bytes, head and tail take 169,
    // 1464 comments take 5,996,544 and 3,287 spaces make up the rest. A size below head plus tail
    // would wrap the unsigned subtraction in the last append.
    while (text.size() + comment.size() + tail.size() <= size) {
        text += comment;
    }
    text.append(size - text.size() - tail.size(), ' ');
    return text + tail;
}

// One engine and one nginx serve every case of a test, so each case publishes its manifest again,
// sets or clears the key and drops the events recorded before it.
class ManifestLimitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, chdir(work_.path().c_str()));
        // A proxy named in the environment could otherwise come between the engine and the local
        // nginx.
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        patcher_ = std::make_unique<RecordingPatcher>(Notation::Tree);
        patcher_->SetAutoScan(false);
    }
    void TearDown() override { patcher_.reset(); }

    PatchDriverTestPeer peer() { return PatchDriverTestPeer(DriverOf(*patcher_)); }
    bool Initialize() {
        return patcher_->Initialize("127.0.0.1", nginx_.port(), "/manifest.xml.gz", kFlagWait);
    }
    // served: the manifest as the server stores it (gzip).
    void Publish(const std::string& served, bool sign) {
        WriteFile(nginx_.file("manifest.xml.gz"), served);
        // Cleared first, so that an unsigned case after a signed one does not inherit its key; the
        // earlier .minisig file stays on the server.
        peer().releaseKey.clear();
        if (!sign) {
            return;
        }
        PublicKey publicKey;
        SecretKey secretKey;
        // A fatal assertion leaves only this helper: the calling test would go on, with the key
        // still empty.
        ASSERT_TRUE(GenerateKeyPair(&publicKey, &secretKey));
        SignatureFile file;
        // The signature covers the gzip bytes as served, not the inflated XML. The key pair is new
        // on each call, so the signature file and releaseKey must be replaced together.
        ASSERT_EQ(
            SignatureResult::Ok,
            SignBytes(secretKey, reinterpret_cast<const uint8_t*>(served.data()), served.size(),
                      FormatReleaseStamp({1, platform::GetTime() + 86400}), "test", &file));
        WriteFile(nginx_.file("manifest.xml.gz.minisig"), FormatSignatureFile(file));
        peer().releaseKey = FormatPublicKeyLine(publicKey);
    }

    TempDir work_;
    NginxServer nginx_;
    std::unique_ptr<RecordingPatcher> patcher_;
};

TEST_F(ManifestLimitTest, ManifestsUpToTheParsersCapAreTakenWhole) {
    struct Case {
        const char* what;
        size_t size;
        bool sign;
    } cases[] = {
        {"6,000,000 bytes", 6000000, false},
        {"6,000,000 bytes, signed", 6000000, true},
        {"exactly the cap", kManifestMaxInflatedBytes, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Publish(Gzip(ManifestOfSize(c.size)), c.sign);
        patcher_->ClearEvents();
        EXPECT_TRUE(Initialize());
        EXPECT_TRUE(patcher_->ErrorCodes().empty());
        ASSERT_NE(nullptr, peer().topDistribution);
        // The last case is unsigned and follows a signed one on the same engine, so the flag must
        // also fall back to false.
        EXPECT_EQ(c.sign, peer().releaseVerified);
    }
}

TEST_F(ManifestLimitTest, AManifestAboveTheCapIsRefusedWithoutATree) {
    const std::string served = Gzip(ManifestOfSize(kManifestMaxInflatedBytes + 1));
    for (const bool sign : {false, true}) {
        SCOPED_TRACE(sign ? "signed" : "unsigned");
        Publish(served, sign);
        patcher_->ClearEvents();
        EXPECT_FALSE(Initialize());
        // Fatal, because back() on an empty list is undefined.
        ASSERT_FALSE(patcher_->ErrorCodes().empty());
        EXPECT_EQ(kResultNoConnection, patcher_->ErrorCodes().back());
        EXPECT_EQ(nullptr, peer().manifestDocument);
        EXPECT_FALSE(peer().releaseVerified);
    }
}

}  // namespace
