// Files a release dropped (File entries marked Delete, or below a Directory marked Delete): a
// patch run from a real nginx removes the player's copy of each, and nothing else: not the
// player's own files, not a link, a folder or a name another entry installs. A release whose only
// change is a dropped file still leads to a run, and the next scan is clean.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "patcher/core/patcher.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "tests/patcher/core/log_lines.h"
#include "tests/support/nginx.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/patch_server.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace testing_support;

constexpr char kManifestPath[] = "/crownfall/manifest.xml.gz";

std::string CrcText(const std::string& bytes) {
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    return std::to_string(static_cast<int32_t>(crc));
}

// A live file whose local copy is current: the same size and CRC-32.
std::string LiveFile(const std::string& name, const std::string& bytes) {
    return "<File Name='" + name + "' TotalSize='" + std::to_string(bytes.size()) + "' CRC='" +
           CrcText(bytes) + "' UseCRC='1'/>";
}

// Keeps the warnings, which the call notation leaves out.
class WarnedPatcher : public RecordingPatcher {
  public:
    bool OnWarning(const char* text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        warnings_.push_back(text != nullptr ? text : "");
        return true;
    }
    std::vector<std::string> Warnings() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return warnings_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> warnings_;
};

// The file name of this test program, which runs as the patcher.
std::string RunningName() {
    const std::string path = platform::GetModulePath();
    return path.substr(path.rfind('\\') + 1);
}

const std::string kKept = "a file the new version keeps\n";
const std::string kShared = "named by a Delete entry and by a live one\n";

class RemovalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::fault::Reset();
        // The player's game: the files the release dropped, files it keeps, and the player's own.
        WriteFile(game_ / "keep.bin", kKept);
        WriteFile(game_ / "dropped.bin", "dropped by the new version\n");
        WriteFile(game_ / "maps/old.map", "a retired map\n");
        WriteFile(game_ / "retired/a.bin", "below a retired folder\n");
        WriteFile(game_ / "shared.bin", kShared);
        WriteFile(game_ / "folder/inside.txt", "a folder where the release had a file\n");
        WriteFile(game_ / RunningName(), "the patcher, under the name it runs as\n");
        WriteFile(outside_ / "target.bin", "a file a planted link leads to\n");
        std::filesystem::create_symlink(outside_ / "target.bin", game_ / "linked.bin");
        for (const char* own : {"saves/slot1.sav", "screenshots/shot1.png", "notes.txt",
                                "maps/custom.map", "retired/mine.txt"}) {
            WriteFile(game_ / own, std::string("the player's own ") + own + "\n");
        }
        Serve(
            "<File Name='dropped.bin' Delete='true'/>"
            "<Directory Name='maps'><File Name='old.map' Delete='true'/>"
            "<File Name='never-installed.map' Delete='true'/></Directory>"
            "<Directory Name='retired' Delete='true'><File Name='a.bin'/></Directory>"
            "<File Name='linked.bin' Delete='true'/>"
            "<File Name='folder' Delete='true'/>"
            "<File Name='shared.bin' Delete='true'/>"
            "<File Name='" +
            RunningName() + "' Delete='true'/>" + LiveFile("keep.bin", kKept) +
            LiveFile("SHARED.BIN", kShared));
    }
    void TearDown() override { platform::fault::Reset(); }

    void Serve(const std::string& files) {
        WriteFile(nginx_.file("crownfall/manifest.xml.gz"),
                  Gzip("<HaldenPatcher Version='1'><Product Name='Crownfall'>" + files +
                       "</Product></HaldenPatcher>"));
    }

    // Retrieval and scan; answers NeedsPatch.
    bool Scan(WarnedPatcher& patcher) {
        patcher.SetAutoScan(false);
        EXPECT_TRUE(patcher.Initialize("127.0.0.1", nginx_.port(), kManifestPath, kFlagWait));
        EXPECT_TRUE(patcher.StartScan(nullptr, kFlagWait));
        return patcher.NeedsPatch();
    }

    void ExpectOnlyTheDroppedFilesGone() {
        EXPECT_FALSE(Exists(game_ / "dropped.bin"));
        EXPECT_FALSE(Exists(game_ / "maps/old.map"));
        EXPECT_FALSE(Exists(game_ / "retired/a.bin"));
        // Never through a link, never a folder, never a name a live entry installs.
        EXPECT_TRUE(std::filesystem::is_symlink(game_ / "linked.bin"));
        EXPECT_TRUE(Exists(outside_ / "target.bin"));
        EXPECT_TRUE(Exists(game_ / "folder/inside.txt"));
        EXPECT_EQ(ReadFile(game_ / "shared.bin"), kShared);
        EXPECT_EQ(ReadFile(game_ / "keep.bin"), kKept);
        EXPECT_TRUE(Exists(game_ / RunningName()));
        for (const char* own : {"saves/slot1.sav", "screenshots/shot1.png", "notes.txt",
                                "maps/custom.map", "retired/mine.txt"}) {
            EXPECT_EQ(ReadFile(game_ / own), std::string("the player's own ") + own + "\n");
        }
    }

    TempDir game_;
    TempDir outside_;
    NginxServer nginx_;
};

TEST_F(RemovalTest, DroppedFilesAloneLeadToARunThatRemovesOnlyThem) {
    {
        CurrentDirectory inGame(game_.path());
        WarnedPatcher patcher;
        ASSERT_TRUE(Scan(patcher)) << "a release that only drops files is something to do";
        EXPECT_EQ(DriverOf(patcher)->TotalDownloadSize(nullptr, 0), 0u);
        ASSERT_TRUE(patcher.StartPatch(kFlagWait));
        EXPECT_EQ(patcher.EventsStartingWith("OnPatchComplete").size(), 1u);
        EXPECT_TRUE(patcher.EventsStartingWith("ReportError").empty());
        EXPECT_TRUE(patcher.Warnings().empty());
    }
    ExpectOnlyTheDroppedFilesGone();

    CurrentDirectory inGame(game_.path());
    WarnedPatcher again;
    EXPECT_FALSE(Scan(again)) << "the second scan finds nothing to do";
}

// A copy that cannot be removed is told as a warning; the run completes, the file stays, and
// the next run removes it.
TEST_F(RemovalTest, ACopyThatCannotBeRemovedIsAWarningAndTheNextRunRemovesIt) {
    CurrentDirectory inGame(game_.path());
    {
        WarnedPatcher patcher;
        ASSERT_TRUE(Scan(patcher));
        platform::fault::Arm(platform::fault::Operation::Delete, game_ / "dropped.bin", -1, EBUSY);
        ASSERT_TRUE(patcher.StartPatch(kFlagWait));
        EXPECT_EQ(patcher.EventsStartingWith("OnPatchComplete").size(), 1u);
        const std::vector<std::string> warnings = patcher.Warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("dropped.bin could not be removed"), std::string::npos)
            << warnings[0];
        EXPECT_TRUE(Exists(game_ / "dropped.bin"));
        EXPECT_FALSE(Exists(game_ / "maps/old.map"));
        platform::fault::Reset();
    }
    WarnedPatcher patcher;
    ASSERT_TRUE(Scan(patcher));
    ASSERT_TRUE(patcher.StartPatch(kFlagWait));
    ExpectOnlyTheDroppedFilesGone();
}

}  // namespace
