/*
 * Runs the driver's phases one at a time against a small tree built from manifest text: counting,
 * scanning, rescanning, downloading and closing out. A test typically lays out local files, loads
 * the manifest, may mark files out of date by hand, calls a phase and then compares recorded
 * events, log lines or the driver's own state. Local files must be on the disk before Load,
 * because an automatic rescan looks for them there. The working directory, the retry policy and
 * the injected faults are shared by the whole process, so the fixture puts them back after each
 * test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "patcher/core/patch_driver.h"
#include "patcher/core/patcher.h"
#include "patcher/files/file_node.h"
#include "patcher/manifest/distribution.h"
#include "patcher/transfer/downloader.h"
#include "patcher/transfer/transfer_estimator.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "tests/patcher/core/log_lines.h"
#include "tests/support/nginx.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::ContainsInOrder;
using testing_support::LogTexts;
using testing_support::RecordingPatcher;
using testing_support::TempDir;
using testing_support::WriteFile;

// A product with its own file, a distribution A with two files and an optional distribution B
// with one. No file carries a time or CRC, so a local file of the right size is current.
constexpr const char* kManifest = R"(<HaldenPatcher Version="1">
  <Product Name="Crownfall" Server="127.0.0.1" Port="1">
    <Distribution Name="A">
      <File Name="a1.bin" TotalSize="100" DownloadSize="40"/>
      <File Name="a2.bin" TotalSize="200" DownloadSize="50" Compressed="false"/>
    </Distribution>
    <Distribution Name="B" Optional="true">
      <File Name="b1.bin" TotalSize="1000" DownloadSize="400"/>
    </Distribution>
    <File Name="top.bin" TotalSize="7" DownloadSize="3"/>
  </Product>
</HaldenPatcher>)";

class PhasesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = platform::GetCurrentDirectory();
        // Retries wait a millisecond: the failures under test pass or stay as they are.
        Downloader::SetRetryPolicy({.retries = 4, .firstDelayMillis = 1});
        ASSERT_TRUE(platform::SetCurrentDirectory(dir_.path().c_str()));
        patcher_ = std::make_unique<RecordingPatcher>();
        driver_ = DriverOf(*patcher_);
        ASSERT_TRUE(driver_->OpenLogChannel(0, log().c_str(), "w"));
    }
    // The patcher goes while its directory is still the working one, because its destructor
    // deletes cache names there. The old directory comes back last, so that dir_ is no longer in
    // use when it is removed.
    void TearDown() override {
        Downloader::SetRetryPolicy({});
        patcher_.reset();
        platform::fault::Reset();
        platform::SetCurrentDirectory(previous_.c_str());
    }

    // Local copies of the files of kManifest that a scan finds current.
    void WriteCurrentFiles() {
        WriteFile(dir_ / "a1.bin", std::string(100, 'a'));
        WriteFile(dir_ / "a2.bin", std::string(200, 'a'));
        WriteFile(dir_ / "b1.bin", std::string(1000, 'b'));
        WriteFile(dir_ / "top.bin", std::string(7, 't'));
    }
    // Builds the tree from manifest text; the automatic rescan stays off unless asked for.
    void Load(const std::string& manifest, bool autoScan = false) {
        // The events of loading are dropped, so a test sees only what its own calls cause; the log
        // keeps its lines from the load. A failed assertion here ends Load but not the test that
        // called it.
        WriteFile(dir_ / "manifest.xml", manifest);
        patcher_->SetAutoScan(autoScan);
        ASSERT_TRUE(patcher_->InitializeFromFile("manifest.xml", kFlagWait));
        patcher_->ClearEvents();
    }
    std::string log() const { return dir_ / "patch.log"; }
    std::vector<std::string> LogLines() const { return LogTexts(log()); }

    // Every file node of a distribution's own level.
    std::vector<FileNode*> FilesOf(const char* distribution) {
        // The name has to be in the manifest, since the result is used without a test for null.
        // Only direct children are walked, and the cast passes over nested distributions.
        Distribution* found = driver_->FindDistribution(distribution);
        std::vector<FileNode*> files;
        for (ManifestNode* node = found->GetNode()->GetFirstChild(); node != nullptr;
             node = node->GetNextSibling()) {
            if (auto* file = dynamic_cast<FileNode*>(node)) {
                files.push_back(file);
            }
        }
        return files;
    }
    // Marks files as a scan that found them out of date does, so that no later walk
    // scans them again.
    void MarkOutOfDate(const std::vector<FileNode*>& files) {
        for (FileNode* file : files) {
            file->SetNeedsUpdate(true);
            file->SetOption(kOptionScannedOnce, 1);
            file->SetOption(kOptionScanned, 1);
        }
        // Runs once after all the files are marked, and from the top, because the marks sit on
        // single files while NeedsPatch answers for the whole tree.
        PatchDriverTestPeer(driver_).topDistribution->CollectState();
    }
    std::vector<std::string> Events(const std::string& prefix) const {
        return patcher_->EventsStartingWith(prefix);
    }
    // The progress bars and the run's own notifications, without the per-file status.
    std::vector<std::string> RunEvents() const {
        std::vector<std::string> events = patcher_->Events();
        events.erase(std::remove_if(events.begin(), events.end(),
                                    [](const std::string& event) {
                                        return event.rfind("OnFileStatus(", 0) == 0;
                                    }),
                     events.end());
        return events;
    }

    TempDir dir_;
    std::string previous_;
    std::unique_ptr<RecordingPatcher> patcher_;
    PatchDriver* driver_ = nullptr;
};

TEST_F(PhasesTest, ListsSkipUnknownNamesAndSeparatorRuns) {
    WriteCurrentFiles();
    Load(kManifest);
    struct Case {
        const char* list;
        uint32_t files;
    };
    // No list and an empty one both mean the active tree: a1.bin, a2.bin and top.bin. A list
    // counts just the distributions it names, so A,B gives a1.bin, a2.bin and b1.bin but not the
    // product's top.bin. A lone comma is a list that names nothing, so it counts 0 and not 3.
    const Case cases[] = {
        {nullptr, 3},  // the product's file and A's; B is optional and not chosen
        {"", 3},      {"A", 2}, {"a,Nobody", 2},  // names are found whatever their letter case
        {",,A,,", 2}, {"B", 1},                   // a listed distribution is forced in for the step
        {"A,B", 3},   {",", 0}, {"Nobody", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(driver_->CountPending(c.list, 0), c.files) << (c.list ? c.list : "(absent)");
    }
    EXPECT_FALSE(driver_->FindDistribution("B")->IsActive());
}

TEST_F(PhasesTest, TotalsCountOnlyFilesThatNeedWork) {
    WriteCurrentFiles();
    Load(kManifest);
    EXPECT_EQ(driver_->TotalSize(nullptr, 0), 0u);
    EXPECT_FALSE(driver_->NeedsPatch());

    // B's file is marked too, but B is inactive, so totals without a list leave it out: 300 is 100
    // + 200, and 90 is 40 + 50. Naming B brings it in, and 1300 adds its 1000. The largest need is
    // that of b1.bin alone, 1000 installed plus 400 downloaded.
    MarkOutOfDate(FilesOf("A"));
    MarkOutOfDate(FilesOf("B"));
    EXPECT_TRUE(driver_->NeedsPatch());
    EXPECT_EQ(driver_->TotalSize(nullptr, 0), 300u);
    EXPECT_EQ(driver_->TotalSize(nullptr, 0x800), 100u);  // a2.bin is sent uncompressed
    EXPECT_EQ(driver_->TotalSize(nullptr, 0x80000), 0u);
    EXPECT_EQ(driver_->TotalDownloadSize(nullptr, 0), 90u);
    EXPECT_EQ(driver_->TotalDownloadSize("B", 0), 400u);
    EXPECT_EQ(driver_->TotalSize("A,B", 0), 1300u);
    EXPECT_EQ(driver_->LargestSpaceNeeded("A,B", 0), 1400u);
    EXPECT_EQ(driver_->CountPending("A,B", 0x20000), 3u);
    EXPECT_FALSE(driver_->FindDistribution("B")->IsActive());

    driver_->RefreshTotals();
    EXPECT_EQ(PatchDriverTestPeer(driver_).bytesToDownload.load(), 90u);
    EXPECT_EQ(PatchDriverTestPeer(driver_).bytesToDecompress.load(), 100u);
}

TEST_F(PhasesTest, SelectDistributionsAnswersWhetherANameWasFound) {
    WriteCurrentFiles();
    Load(kManifest);
    EXPECT_FALSE(driver_->SelectDistributions("Nobody", true));
    // One match is enough for true: Nobody is passed over and b finds B. Its b1.bin then makes the
    // count 4 instead of 3.
    EXPECT_TRUE(driver_->SelectDistributions("Nobody,b", true));
    EXPECT_TRUE(driver_->FindDistribution("B")->IsActive());
    EXPECT_EQ(driver_->CountPending(nullptr, 0), 4u);
    EXPECT_TRUE(driver_->SelectDistributions(nullptr, false));
    EXPECT_FALSE(driver_->FindDistribution("A")->IsActive());
}

TEST_F(PhasesTest, ScanChecksEachUnscannedFileOnceWithProgress) {
    WriteCurrentFiles();
    // This has to happen before the scan, or B would be taken as installed and a fourth file
    // counted. The three files left move the bar in whole percents, rounded down: one of three is
    // 33 and two are 66.
    platform::DeleteFile("b1.bin");  // the player does not have the optional B
    Load(kManifest);
    driver_->ScanPhase(nullptr, 0);
    EXPECT_EQ(RunEvents(), (std::vector<std::string>{"ResetProgress(100,0)", "OnProgress(33,0)",
                                                     "OnProgress(66,0)", "OnProgress(100,0)"}));
    for (FileNode* file : FilesOf("A")) {
        EXPECT_EQ(file->GetOption(kOptionScannedOnce), 1);
    }
    EXPECT_FALSE(driver_->FindDistribution("B")->IsActive());

    patcher_->ClearEvents();
    driver_->ScanPhase(nullptr, 0);  // everything has been scanned once
    EXPECT_TRUE(RunEvents().empty());
}

// The player has the optional B (its file is on the disk): it is selected before the count, so
// its file is counted, scanned and patched like the others, and a choice made after that first
// look stands.
TEST_F(PhasesTest, AnOptionalDistributionThePlayerHasIsUpdatedWithTheRest) {
    WriteCurrentFiles();
    // Eleven bytes where the manifest says 1000, so the scan finds b1.bin out of date. It is the
    // only such file, and its 400 is the whole download size.
    WriteFile(dir_ / "b1.bin", "an older b1");
    Load(kManifest);
    driver_->ScanPhase(nullptr, 0);
    EXPECT_EQ(RunEvents(), (std::vector<std::string>{"ResetProgress(100,0)", "OnProgress(25,0)",
                                                     "OnProgress(50,0)", "OnProgress(75,0)",
                                                     "OnProgress(100,0)"}));
    EXPECT_TRUE(driver_->FindDistribution("B")->IsActive());
    EXPECT_TRUE(driver_->NeedsPatch());
    EXPECT_EQ(driver_->TotalDownloadSize(nullptr, 0), 400u);
    EXPECT_TRUE(ContainsInOrder(LogLines(),
                                {"Distribution B is installed: it is updated with the rest\n"}));

    // b1.bin is still on the disk, yet the second scan must not select B again over this choice.
    driver_->SelectDistributions("B", false);
    driver_->ScanPhase(nullptr, 0);
    EXPECT_FALSE(driver_->FindDistribution("B")->IsActive());
    EXPECT_FALSE(driver_->NeedsPatch());
}

TEST_F(PhasesTest, RescanWritesItsEndLineOnlyWithAListOrWhenNothingIsLeft) {
    WriteCurrentFiles();
    Load(kManifest, true);  // the automatic rescan scans everything once
    EXPECT_TRUE(ContainsInOrder(
        LogLines(),
        {"Begin Rescan Routine ---------------------------- *\n", "Rescanning 3 files\n"}));
    const std::vector<std::string> first = LogLines();
    EXPECT_EQ(std::count(first.begin(), first.end(),
                         "End Rescan Routine ---------------------------- *\n"),
              0);

    driver_->RescanPhase("A", 0);  // all of A scanned in this pass already
    EXPECT_TRUE(
        ContainsInOrder(LogLines(), {"No Files to Rescan.  We're A-OK.\n",
                                     "End Rescan Routine ---------------------------- *\n"}));

    // Clears the mark of the current pass but not the one for having been scanned once. That is
    // enough for A's two files to be rescanned, so this phase goes by kOptionScanned where
    // ScanPhase goes by kOptionScannedOnce.
    PatchDriverTestPeer(driver_).topDistribution->SetOption(kOptionScanned, 0);
    driver_->RescanPhase("A", 0);
    const std::vector<std::string> lines = LogLines();
    EXPECT_EQ(lines[lines.size() - 1], "End Rescan Routine ---------------------------- *\n");
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "Rescanning 2 files\n") != lines.end());
}

TEST_F(PhasesTest, NothingPendingRunsAnEmptyDownloadPhaseAndCompletes) {
    WriteCurrentFiles();
    Load(kManifest, true);
    // The wait makes the call return after the run is over, so the events are complete and
    // patchRunning is down. With no file to fetch, bars 1 and 3 jump straight to 100.
    ASSERT_TRUE(patcher_->StartPatch(kFlagWait));
    EXPECT_EQ(RunEvents(), (std::vector<std::string>{"ResetTimeEstimate()", "OnProgress(100,1)",
                                                     "OnProgress(100,3)", "OnPatchComplete()"}));
    EXPECT_FALSE(PatchDriverTestPeer(driver_).patchRunning.load());
    EXPECT_TRUE(ContainsInOrder(LogLines(), {"Thread Start\n", "Finished Downloading\n",
                                             "Resetting Scan Flags\n", "Thread Finish\n"}));
}

TEST_F(PhasesTest, ShortDiskSpaceIsReportedWithTheFiguresAndTheRunGoesOn) {
    // Eight files of 25 MB with 5 MB on the wire each: 200 MB to install, 30 MB the largest need.
    std::string manifest = R"(<HaldenPatcher><Product Name="Crownfall" Server="127.0.0.1" Port="1">
      <Distribution Name="A">)";
    for (int i = 0; i < 8; ++i) {
        manifest += "<File Name=\"f" + std::to_string(i) +
                    ".bin\" TotalSize=\"25000000\" DownloadSize=\"5000000\"/>";
    }
    manifest += "</Distribution></Product></HaldenPatcher>";
    Load(manifest);
    MarkOutOfDate(FilesOf("A"));
    // Needed are 200 MB for all the files, 30 MB for the largest one (25 plus 5) and a reserve of
    // 5 MB, 235 MB in all. With 220 MB free the gap is 15 MB; the message counts a MB as 1000000
    // bytes.
    platform::fault::SetFreeDiskSpace(220000000);

    driver_->DownloadPhase(nullptr);

    EXPECT_EQ(Events("OnDiskSpaceShort"),
              (std::vector<std::string>{
                  "OnDiskSpaceShort(220000000,235000000,Not enough free disk space.  Space "
                  "available is 220 MB, space needed is 235 MB.  Please free up 15 MB.\n)"}));
    EXPECT_TRUE(ContainsInOrder(LogLines(), {"Finished Downloading\n", "Resetting Scan Flags\n"}));
}

TEST_F(PhasesTest, EnoughDiskSpaceSendsNoMessage) {
    WriteCurrentFiles();
    Load(kManifest);
    MarkOutOfDate(FilesOf("A"));
    platform::fault::SetFreeDiskSpace(5000300 + 300);  // 300 to install, 300 largest need
    driver_->DownloadPhase(nullptr);
    EXPECT_TRUE(Events("OnDiskSpaceShort").empty());
}

TEST_F(PhasesTest, DownloadPhaseSetsTheAccountingTotalsAndClearsItsPasses) {
    WriteCurrentFiles();
    Load(kManifest);
    MarkOutOfDate(FilesOf("A"));
    // A cancelled run walks no file, so the totals stay as the phase set them.
    patcher_->SetCancelled(true);
    driver_->DownloadPhase(nullptr);

    TransferEstimator* estimator = driver_->GetTransferEstimator();
    const int total = TransferEstimator::kColumnTotal;
    // The totals are those of A's two files: 40 + 50 to download, the 100 of a1.bin alone to
    // decompress, and 100 + 200 to copy.
    EXPECT_EQ(estimator->GetCell(TransferEstimator::kRowDownload, total), 90u);
    EXPECT_EQ(estimator->GetCell(TransferEstimator::kRowDecompress, total), 100u);
    EXPECT_EQ(estimator->GetCell(TransferEstimator::kRowCopy, total), 300u);
    EXPECT_EQ(estimator->GetCell(TransferEstimator::kRowFileCount, total), 2u);
    EXPECT_EQ(estimator->GetCell(TransferEstimator::kRowDelta, total), 0u);
    EXPECT_EQ(estimator->GetCell(TransferEstimator::kRowUnused, total), 0u);
    // MarkOutOfDate set this mark to 1; the phase clears it even when cancelled, so that a later
    // pass can scan the file again.
    EXPECT_EQ(FilesOf("A")[0]->GetOption(kOptionScanned), 0);
    EXPECT_TRUE(Events("OnPatchComplete").empty());
    EXPECT_EQ(Events("ResetProgress"), (std::vector<std::string>{"ResetProgress(100,3)"}));
    EXPECT_FALSE(PatchDriverTestPeer(driver_).patchRunning.load());
}

// Close-out requests are fetched from a real server, so that the order of the requests is what
// reached it.
class CloseOutTest : public PhasesTest {
  protected:
    // The port is known only once the server runs, so the manifest is put together here. A1 lies
    // inside A and its path has no leading slash, which the request gains; C has no path and so
    // sends nothing.
    void LoadServed() {
        Load(R"(<HaldenPatcher><Product Name="Crownfall" Server="127.0.0.1" Port=")" +
             std::to_string(server_.port()) + R"(" AuthClosePath="/close/top">
              <Distribution Name="A" AuthClosePath="/close/a">
                <Distribution Name="A1" AuthClosePath="close/a1"/>
                <File Name="a.bin"/>
              </Distribution>
              <Distribution Name="B" AuthClosePath="/close/b"/>
              <Distribution Name="C"/>
            </Product></HaldenPatcher>)");
    }
    std::vector<std::string> Requests() const {
        std::vector<std::string> requests;
        std::string log = server_.AccessLog();
        size_t start = 0;
        while (start < log.size()) {
            size_t end = log.find('\n', start);
            if (end == std::string::npos) {
                end = log.size();
            }
            std::string line = log.substr(start, end - start);
            if (line.rfind("GET ", 0) == 0) {
                // Takes the text between GET and the next space: in a line starting with GET
                // /close/a that space is at 12, and 12 - 4 gives the 8 characters of /close/a.
                requests.push_back(line.substr(4, line.find(' ', 4) - 4));
            }
            start = end + 1;
        }
        return requests;
    }
    testing_support::NginxServer server_;
};

TEST_F(PhasesTest, CloseOutWalksAnyNumberOfSiblingDistributions) {
    std::string manifest = R"(<HaldenPatcher><Product Name="Crownfall">)";
    // A walk that called itself for each sibling would go 200000 calls deep and could run out of
    // stack. These distributions carry no close path, so no server is needed.
    for (int i = 0; i < 200000; ++i) {
        manifest += "<Distribution/>";
    }
    Load(manifest + "</Product></HaldenPatcher>");
    // Set by hand, as CloseOut sends nothing unless a download is noted here.
    PatchDriverTestPeer(driver_).downloadActive = true;
    driver_->CloseOut();
    EXPECT_FALSE(PatchDriverTestPeer(driver_).downloadActive);
}

TEST_F(CloseOutTest, NothingDownloadedSendsNoRequest) {
    LoadServed();
    driver_->CloseOut();
    EXPECT_TRUE(Requests().empty());
}

TEST_F(CloseOutTest, RequestsGoOutDepthFirstOnceAndEvenAfterACancel) {
    LoadServed();
    PatchDriverTestPeer(driver_).downloadActive = true;
    driver_->RequestAbort();
    driver_->CloseOut();
    // A whole level goes out before the one below it: the request of B precedes that of A1, which
    // lies inside A. The abort raised beforehand does not hold the requests back, and it is still
    // raised afterwards.
    EXPECT_EQ(Requests(),
              (std::vector<std::string>{"/close/top", "/close/a", "/close/b", "/close/a1"}));
    EXPECT_FALSE(PatchDriverTestPeer(driver_).downloadActive);
    EXPECT_TRUE(PatchDriverTestPeer(driver_).abort.load());

    // The first call lowered downloadActive, so this one adds nothing and the count stays at 4.
    driver_->CloseOut();
    EXPECT_EQ(Requests().size(), 4u);
}

}  // namespace
