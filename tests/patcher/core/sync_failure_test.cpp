// A sync that fails where a signed run puts its work on the disk, against a real nginx: the run
// reports no completion, the journal a cut-off run left stays for the next scan, and the release
// state keeps the serial that is on the disk. (The launch's swap: tests/Source/launch_test.cpp.)
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "patcher/core/patch_driver.h"
#include "patcher/core/release_check.h"
#include "patcher/signing/sha256.h"
#include "patcher/signing/signing.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/thread.h"
#include "tests/support/nginx.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/patch_server.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;
using platform::fault::Operation;

namespace {

constexpr char kNew[] = "the new version";
constexpr char kEarlierJournal[] = "I data.bin\n";
constexpr uint64_t kOldSerial = 4;
constexpr uint64_t kNewSerial = 5;

class SyncFailureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        ASSERT_TRUE(GenerateKeyPair(&publicKey_, &secretKey_));
        const std::string bytes = kNew;
        WriteFile(nginx_.file("data.bin"), Gzip(bytes));
        const std::string served = Gzip(
            "<HaldenPatcher Version='2'><Product Name='Crownfall'><File Name='data.bin' "
            "TotalSize='" +
            std::to_string(bytes.size()) + "' CRC='" +
            std::to_string(static_cast<int32_t>(Crc(bytes))) + "' SHA256='" +
            Sha256Hex(Sha256Of(bytes.data(), bytes.size())) + "'/></Product></HaldenPatcher>");
        SignatureFile signature;
        ASSERT_EQ(
            SignatureResult::Ok,
            SignBytes(secretKey_, reinterpret_cast<const uint8_t*>(served.data()), served.size(),
                      FormatReleaseStamp({kNewSerial, platform::GetTime() + 86400}), "test",
                      &signature));
        WriteFile(nginx_.file("manifest.xml.gz"), served);
        WriteFile(nginx_.file("manifest.xml.gz.minisig"), FormatSignatureFile(signature));
    }
    void TearDown() override { platform::fault::Reset(); }

    TempDir game_;
    NginxServer nginx_;
    PublicKey publicKey_;
    SecretKey secretKey_;
};

TEST_F(SyncFailureTest, AFailedSyncIsNoCompletedPatch) {
    struct Case {
        const char* what;
        bool beforePatch;  // armed once the scan is done, else before the check
        const char* path;  // of the sync that fails, in the game directory ("" the directory)
        uint64_t serial;   // of the release state afterwards
    };
    const Case cases[] = {
        {"the release state's bytes", false, "release.state.new", kOldSerial},
        // The serial was accepted with the release's signature, before anything was installed.
        {"the run's final flush", true, "", kNewSerial},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CurrentDirectory inside(game_.path());
        WriteFile(game_ / "data.bin", "the old version");
        WriteFile(game_ / kWorkJournalName, kEarlierJournal);
        ASSERT_TRUE(WriteAcceptedSerial((game_ / kReleaseStateName).c_str(), kOldSerial));
        const std::string failing = std::string(c.path).empty() ? game_.path() : game_ / c.path;
        {
            RecordingPatcher patcher(Notation::Calls);
            PatchDriverTestPeer(DriverOf(patcher)).releaseKey = FormatPublicKeyLine(publicKey_);
            patcher.SetAutoScan(false);
            if (!c.beforePatch) {
                platform::fault::Arm(Operation::Sync, failing, -1);
            }
            if (patcher.Initialize("127.0.0.1", nginx_.port(), "/manifest.xml.gz", kFlagWait) &&
                patcher.StartScan(nullptr, kFlagWait)) {
                platform::fault::Arm(Operation::Sync, failing, -1);
                patcher.StartPatch(kFlagWait);
            }
            platform::fault::Reset();
            EXPECT_FALSE(patcher.Saw("OnPatchComplete()"));
            EXPECT_EQ(1u, patcher.EventsStartingWith("ReportError(48,").size());
        }
        EXPECT_EQ(c.serial, ReadAcceptedSerial((game_ / kReleaseStateName).c_str()));
        // The next scan checks by CRC whatever the journal lists: nothing is trusted as done.
        ASSERT_TRUE(Exists(game_ / kWorkJournalName));
        EXPECT_EQ(0u, ReadFile(game_ / kWorkJournalName).rfind(kEarlierJournal, 0));
        platform::DeleteFile(kWorkJournalName);
    }
}

}  // namespace
