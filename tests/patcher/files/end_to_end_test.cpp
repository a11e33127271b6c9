// The engine alone brings an old game directory up to date from a real patch server, the way
// the front end drives it: retrieval, scan, the question's figures, the patch run. Also with the
// run broken off in the middle, after which a second run must finish the job.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "patcher/core/patcher.h"
#include "patcher/transfer/downloader.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/process.h"
#include "tests/patcher/core/log_lines.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/patch_server.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_difference.h"

namespace {

using testing_support::GameTree;
using testing_support::LogTexts;
using testing_support::PatchServer;
using testing_support::ReadTree;
using testing_support::RecordingPatcher;
using testing_support::TempDir;
using testing_support::TreeDifference;

// Holds the worker inside a notification until the test thread has done its part.
class Gate {
  public:
    void Arm() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
    }
    // Worker side: the first call after Arm blocks until Release.
    void Pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!armed_) {
            return;
        }
        armed_ = false;
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    bool WaitReached() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return reached_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;  // guards the three flags
    std::condition_variable changed_;
    bool armed_ = false;
    bool reached_ = false;
    bool released_ = false;
};

class GatedPatcher : public RecordingPatcher {
  public:
    // As the window front end does: remember the restart for the end of the run.
    bool RequestRestart(const char* path, int patcherFlag) override {
        restartPath = path != nullptr ? path : "";
        restartPatcherFlag = patcherFlag;
        return false;
    }
    bool OnFileDone(const char* name) override {
        RecordingPatcher::OnFileDone(name);
        gate.Pass();
        return true;
    }
    Gate gate;
    std::string restartPath;  // written by the worker, read after the run
    int restartPatcherFlag = -1;
};

int32_t SignedCrc(const std::string& bytes) {
    return static_cast<int32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

class EndToEndTest : public ::testing::Test {
  protected:
    explicit EndToEndTest(std::string patcherName = "") : server_(std::move(patcherName)) {}

    void SetUp() override {
        server_.WriteOldTree(game_.path());
        previous_ = platform::GetCurrentDirectory();
        // Retries wait a millisecond: the failures under test pass or stay as they are.
        Downloader::SetRetryPolicy({.retries = 4, .firstDelayMillis = 1});
        ASSERT_TRUE(platform::SetCurrentDirectory(game_.path().c_str()));
    }
    void TearDown() override {
        Downloader::SetRetryPolicy({});
        patcher_.reset();
        platform::fault::Reset();
        platform::SetCurrentDirectory(previous_.c_str());
    }

    // A fresh engine, as a restarted patcher process has, logging to its own file.
    GatedPatcher& NewPatcher() {
        patcher_.reset();
        patcher_ = std::make_unique<GatedPatcher>();
        ++runs_;
        EXPECT_TRUE(DriverOf(*patcher_)->OpenLogChannel(0, LogPath().c_str(), "w"));
        return *patcher_;
    }
    std::string LogPath() const { return logs_ / ("run" + std::to_string(runs_) + ".log"); }
    std::vector<std::string> Log() const { return LogTexts(LogPath()); }
    std::multiset<std::string> Discrepancies() const {
        std::multiset<std::string> lines;
        for (const std::string& line : Log()) {
            if (line.rfind("--- File Discrepancy", 0) == 0) {
                lines.insert(line);
            }
        }
        return lines;
    }

    // Retrieval without the automatic rescan and then the scan, as the front end does;
    // answers NeedsPatch.
    bool RetrieveAndScan(GatedPatcher& patcher) {
        patcher.SetAutoScan(false);
        EXPECT_TRUE(
            patcher.Initialize("127.0.0.1", server_.port(), PatchServer::kManifestPath, kFlagWait));
        EXPECT_TRUE(patcher.StartScan(nullptr, kFlagWait));
        return patcher.NeedsPatch();
    }
    void WaitUntilIdle(GatedPatcher& patcher) {
        for (int i = 0; i < 6000 && patcher.IsBusy(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(patcher.IsBusy());
    }
    // A complete second run over whatever the first one left.
    void RunToCompletion() {
        GatedPatcher& patcher = NewPatcher();
        if (RetrieveAndScan(patcher)) {
            ASSERT_TRUE(patcher.StartPatch(kFlagWait));
            EXPECT_EQ(patcher.EventsStartingWith("OnPatchComplete").size(), 1u);
            EXPECT_TRUE(patcher.EventsStartingWith("ReportError").empty());
        }
        EXPECT_EQ(TreeDifference(ReadTree(game_.path()), server_.ExpectedTree()), "");
    }
    // Every file of the game directory is its old or its new version, and nothing that the
    // player had is missing.
    void ExpectNoGoodFileLost() {
        const GameTree tree = ReadTree(game_.path());
        for (const auto& [path, bytes] : server_.OldTree()) {
            EXPECT_TRUE(tree.count(path)) << path << " is gone";
        }
        for (const auto& [path, bytes] : tree) {
            const auto old = server_.OldTree().find(path);
            const auto wanted = server_.ExpectedTree().find(path);
            const bool isOld = old != server_.OldTree().end() && old->second == bytes;
            const bool isNew = wanted != server_.ExpectedTree().end() && wanted->second == bytes;
            EXPECT_TRUE(isOld || isNew)
                << path << " is neither version (" << bytes.size() << " bytes)";
        }
    }
    int64_t LastWrite(const std::string& path) const {
        platform::FileTimes times;
        EXPECT_TRUE(platform::GetFileTimes((game_ / path).c_str(), &times)) << path;
        return times.lastWrite;
    }
    size_t Requests(const std::string& path) const {
        const std::string log = server_.nginx().AccessLog();
        const std::string needle = "GET " + path + " ";
        size_t count = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
            ++count;
        }
        return count;
    }

    PatchServer server_;
    TempDir game_;
    TempDir logs_;
    std::string previous_;
    std::unique_ptr<GatedPatcher> patcher_;
    int runs_ = 0;
};

TEST_F(EndToEndTest, UpdatesTheOldTreeToTheNewVersion) {
    GatedPatcher& patcher = NewPatcher();
    ASSERT_TRUE(RetrieveAndScan(patcher));

    EXPECT_EQ(Discrepancies(),
              (std::multiset<std::string>{
                  "--- File Discrepancy S for [Beta Test] beta.bin: local 2000, server 2200\n",
                  "--- File Discrepancy S for Crownfall.dat: local 5000, server 6000\n",
                  "--- File Discrepancy T for readme.txt: Out of date by 10 days, 0 hours, 0 "
                  "minutes, 0 seconds\n",
                  "--- File Discrepancy C for " + platform::GetCurrentDirectory() +
                      "\\readme.txt: local " +
                      std::to_string(SignedCrc(server_.OldTree().at("readme.txt"))) + ": server " +
                      std::to_string(SignedCrc(server_.ExpectedTree().at("readme.txt"))) + "\n",
                  "--- File Discrepancy Confirmed.  File is incorrect version.\n",
                  "--- File Discrepancy S for level1.map: local 3000, server 3500\n",
                  "--- File Discrepancy M for level2.map: File not on local machine\n",
                  "--- File Discrepancy T for hit.wav: Out of date by 10 days, 0 hours, 0 "
                  "minutes, 0 seconds\n",
                  "--- File Discrepancy Overridden.  File is current version.\n",
                  "--- File Discrepancy S for big.pak: local 262144, server 263144\n",
              }));
    uint32_t downloaded, toDownload, decompressed, toDecompress;
    ASSERT_TRUE(patcher.GetTransferTotals(&downloaded, &toDownload, &decompressed, &toDecompress));
    EXPECT_EQ(toDownload, server_.BytesToDownload());
    EXPECT_EQ(toDecompress, server_.BytesToDecompress());
    EXPECT_EQ(patcher.TotalDownloadSize(nullptr, 0), static_cast<int>(toDownload));

    ASSERT_TRUE(patcher.StartPatch(kFlagWait));
    EXPECT_EQ(patcher.EventsStartingWith("OnPatchComplete").size(), 1u);
    EXPECT_EQ(patcher.EventsStartingWith("ReportError"), std::vector<std::string>{});
    EXPECT_TRUE(patcher.EventsStartingWith("OnDiskSpaceShort").empty());
    EXPECT_EQ(TreeDifference(ReadTree(game_.path()), server_.ExpectedTree()), "");

    // Installed files carry the manifest's time; a file found current by its CRC is stamped
    // too, and one that was current all along is left alone.
    for (const auto& [path, bytes] : server_.ChangedFiles()) {
        EXPECT_EQ(LastWrite(path), PatchServer::kNewStamp) << path;
    }
    EXPECT_EQ(LastWrite("data/sounds/hit.wav"), PatchServer::kNewStamp);
    EXPECT_EQ(LastWrite("data/unchanged.bin"), PatchServer::kOldTime);
    EXPECT_EQ(LastWrite("beta.key"), PatchServer::kOldTime);

    // The pack came as a delta, the optional add-on not at all, and the close-out went out once.
    EXPECT_EQ(Requests("/data/deltas/big.pak.delta"), 1u);
    EXPECT_EQ(Requests("/data/big.pak"), 0u);
    EXPECT_EQ(Requests("/addons/extra.bin"), 0u);
    EXPECT_EQ(Requests(PatchServer::kClosePath), 1u);

    GatedPatcher& again = NewPatcher();
    EXPECT_FALSE(RetrieveAndScan(again));
    EXPECT_TRUE(Discrepancies().empty());
    ASSERT_TRUE(again.GetTransferTotals(&downloaded, &toDownload, &decompressed, &toDecompress));
    EXPECT_EQ(toDownload, 0u);
}

TEST_F(EndToEndTest, RetrievalScansByItselfUnlessTheFrontEndTakesOver) {
    GatedPatcher& patcher = NewPatcher();
    ASSERT_TRUE(
        patcher.Initialize("127.0.0.1", server_.port(), PatchServer::kManifestPath, kFlagWait));
    EXPECT_TRUE(patcher.NeedsPatch());
    EXPECT_EQ(Discrepancies().size(), 10u);
    EXPECT_EQ(patcher.EventsStartingWith("OnInitialized"),
              (std::vector<std::string>{"OnInitialized(true)"}));
}

TEST_F(EndToEndTest, APatchRunForOneDistributionInstallsOnlyThatOne) {
    GatedPatcher& patcher = NewPatcher();
    ASSERT_TRUE(RetrieveAndScan(patcher));
    ASSERT_TRUE(patcher.StartPatchFor("addons,NoSuchThing", kFlagWait));
    EXPECT_EQ(patcher.EventsStartingWith("OnPatchComplete").size(), 1u);

    // The optional add-on came in, stamped; the rest of the tree was not touched.
    GameTree tree = ReadTree(game_.path());
    EXPECT_EQ(tree["addons/extra.bin"], server_.NewTree().at("addons/extra.bin"));
    EXPECT_EQ(LastWrite("addons/extra.bin"), PatchServer::kNewStamp);
    tree.erase("addons/extra.bin");
    EXPECT_EQ(TreeDifference(tree, server_.OldTree()), "");
    EXPECT_EQ(
        Discrepancies().count("--- File Discrepancy M for extra.bin: File not on local machine\n"),
        1u);
}

TEST_F(EndToEndTest, ServerGoneMidRunThenASecondRunCompletes) {
    GatedPatcher& patcher = NewPatcher();
    ASSERT_TRUE(RetrieveAndScan(patcher));
    patcher.gate.Arm();
    ASSERT_TRUE(patcher.StartPatch(0));
    ASSERT_TRUE(patcher.gate.WaitReached());
    server_.nginx().Stop();
    patcher.gate.Release();
    WaitUntilIdle(patcher);

    EXPECT_TRUE(patcher.EventsStartingWith("OnPatchComplete").empty());
    EXPECT_FALSE(patcher.EventsStartingWith("ReportError").empty());
    EXPECT_NE(TreeDifference(ReadTree(game_.path()), server_.ExpectedTree()), "");
    ExpectNoGoodFileLost();

    ASSERT_TRUE(server_.nginx().Start());
    RunToCompletion();
}

TEST_F(EndToEndTest, FullDiskMidRunThenASecondRunCompletes) {
    // The disk fills up while the new map arrives.
    platform::fault::ArmDiskFull(game_ / "data/maps/level2.map.new", 1000);
    GatedPatcher& patcher = NewPatcher();
    ASSERT_TRUE(RetrieveAndScan(patcher));
    ASSERT_TRUE(patcher.StartPatch(kFlagWait));

    EXPECT_TRUE(patcher.EventsStartingWith("OnPatchComplete").empty());
    // One report, as a full disk (41), which ends the run.
    EXPECT_EQ(patcher.EventsStartingWith("ReportError").size(), 1u);
    EXPECT_EQ(patcher.EventsStartingWith("ReportError(41,").size(), 1u);
    EXPECT_FALSE(testing_support::Exists(game_ / "data/maps/level2.map"));
    ExpectNoGoodFileLost();

    platform::fault::Reset();
    RunToCompletion();
}

TEST_F(EndToEndTest, OldFileIsNeverWrittenOnlyReplacedByItsNewVersion) {
    // Not one byte may be written to the old map itself: its new version arrives beside it and
    // is renamed over it.
    platform::fault::ArmDiskFull(game_ / "data/maps/level1.map", 0);
    GatedPatcher& patcher = NewPatcher();
    ASSERT_TRUE(RetrieveAndScan(patcher));
    ASSERT_TRUE(patcher.StartPatch(kFlagWait));
    platform::fault::Reset();
    EXPECT_EQ(patcher.EventsStartingWith("OnPatchComplete").size(), 1u);
    EXPECT_EQ(TreeDifference(ReadTree(game_.path()), server_.ExpectedTree()), "");
}

// Sets the process command line to this program followed by arguments.
void SetCommandLine(std::vector<std::string> arguments) {
    const std::string module = platform::GetModulePath();
    std::string program = "/somewhere/" + module.substr(module.rfind('\\') + 1);
    std::vector<char*> argv{program.data()};
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    platform::InitProcess(static_cast<int>(argv.size()), argv.data());
}

// A file damaged behind the stamp that says it is current: only "/verify" finds it, and the
// normal patch run repairs it.
TEST_F(EndToEndTest, VerifyRepairsAFileItsTimeStampCoversUp) {
    RunToCompletion();
    const std::string map = game_ / "data/maps/level1.map";
    const auto stamp = std::filesystem::last_write_time(map);
    std::string damaged = testing_support::ReadFile(map);
    damaged[damaged.size() / 2] ^= 0x01;
    testing_support::WriteFile(map, damaged);
    std::filesystem::last_write_time(map, stamp);

    EXPECT_FALSE(RetrieveAndScan(NewPatcher()));
    SetCommandLine({"/VeRiFy"});
    GatedPatcher& patcher = NewPatcher();
    const bool needsPatch = RetrieveAndScan(patcher);
    SetCommandLine({});
    ASSERT_TRUE(needsPatch);
    ASSERT_TRUE(patcher.StartPatch(kFlagWait));
    EXPECT_EQ(TreeDifference(ReadTree(game_.path()), server_.ExpectedTree()), "");
}

// A power cut before the run's flush may keep a file's new stamp and lose its data: the journal
// the run left makes the next scan check that file by CRC-32.
TEST_F(EndToEndTest, FileInstalledSinceTheLastFlushIsCheckedByCrc) {
    RunToCompletion();
    const std::string map = game_ / "data/maps/level1.map";
    const auto stamp = std::filesystem::last_write_time(map);
    std::string lost = testing_support::ReadFile(map);
    std::fill(lost.begin() + lost.size() / 2, lost.end(), '\0');  // blocks that never arrived
    testing_support::WriteFile(map, lost);
    std::filesystem::last_write_time(map, stamp);
    testing_support::WriteFile(game_ / "patchwork.jnl", "I data\\maps\\level1.map\n");

    GatedPatcher& patcher = NewPatcher();
    ASSERT_TRUE(RetrieveAndScan(patcher));
    ASSERT_TRUE(patcher.StartPatch(kFlagWait));
    EXPECT_EQ(TreeDifference(ReadTree(game_.path()), server_.ExpectedTree()), "");
}

TEST_F(EndToEndTest, CancelMidRunThenASecondRunCompletes) {
    GatedPatcher& patcher = NewPatcher();
    ASSERT_TRUE(RetrieveAndScan(patcher));
    patcher.gate.Arm();
    ASSERT_TRUE(patcher.StartPatch(0));
    ASSERT_TRUE(patcher.gate.WaitReached());
    patcher.Cancel(0);
    patcher.gate.Release();
    WaitUntilIdle(patcher);

    EXPECT_TRUE(patcher.EventsStartingWith("OnPatchComplete").empty());
    EXPECT_NE(TreeDifference(ReadTree(game_.path()), server_.ExpectedTree()), "");
    ExpectNoGoodFileLost();
    // Cancelled or not, the close-out of the files already fetched goes out.
    EXPECT_EQ(Requests(PatchServer::kClosePath), 1u);

    RunToCompletion();
}

// The running program's file name, which the engine recognises as its own executable.
std::string OwnExecutableName() {
    const std::string module = platform::GetModulePath();
    return module.substr(module.rfind('\\') + 1);
}

class PatcherUpdateTest : public EndToEndTest {
  protected:
    PatcherUpdateTest() : EndToEndTest(OwnExecutableName()) {}
};

TEST_F(PatcherUpdateTest, NewPatcherGoesToItsTemporaryNameAndIsRegisteredForTheRestart) {
    const std::string name = OwnExecutableName();
    const std::string temporaryName = "_" + name.substr(1);
    const std::string directory = platform::GetCurrentDirectory();
    GatedPatcher& patcher = NewPatcher();
    ASSERT_TRUE(RetrieveAndScan(patcher));
    size_t patcherLines = 0;
    for (const std::string& line : Discrepancies()) {
        patcherLines += line.rfind("--- File Discrepancy C for " + directory + "\\" + name, 0) == 0;
    }
    EXPECT_EQ(patcherLines, 1u);

    ASSERT_TRUE(patcher.StartPatch(kFlagWait));
    EXPECT_EQ(patcher.EventsStartingWith("OnPatchComplete").size(), 1u);
    EXPECT_EQ(patcher.EventsStartingWith("ReportError"), std::vector<std::string>{});

    // The running program's file stays as it is; the new one waits under the temporary name,
    // stamped, and the restart will start it with the instruction to copy itself over the old.
    GameTree expected = server_.ExpectedTree();
    expected[name] = server_.OldTree().at(name);
    expected[temporaryName] = server_.ExpectedTree().at(name);
    EXPECT_EQ(TreeDifference(ReadTree(game_.path()), expected), "");
    EXPECT_EQ(LastWrite(temporaryName), PatchServer::kNewStamp);
    EXPECT_EQ(patcher.restartPath, directory + "\\" + temporaryName);
    EXPECT_EQ(patcher.restartPatcherFlag, 1);
    PatchDriver* driver = DriverOf(patcher);
    EXPECT_EQ(std::string(PatchDriverTestPeer(driver).patcherExecutable),
              directory + "\\" + temporaryName);
    EXPECT_EQ(std::string(PatchDriverTestPeer(driver).relaunchArguments),
              "PatchPatcher " + directory + "\\" + name);
}

}  // namespace
