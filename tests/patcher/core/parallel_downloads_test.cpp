// Whole-file downloads several at a time: the same patch run with one download at a time and
// with several in flight ends with the same game directory, the same patch log (in another
// order) and the same accounting; a file that fails stops the run with the same report; a cancel
// stops every download in flight at once and leaves no work file behind. Real nginx, our fault
// server for downloads that stall.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "patcher/core/parallel_downloads.h"
#include "patcher/core/patch_driver.h"
#include "patcher/core/patcher.h"
#include "patcher/transfer/downloader.h"
#include "patcher/transfer/transfer_estimator.h"
#include "platform/file.h"
#include "tests/patcher/core/log_lines.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/patch_server.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_difference.h"

namespace {

using testing_support::Crc;
using testing_support::FaultServer;
using testing_support::GameTree;
using testing_support::LogTexts;
using testing_support::NginxServer;
using testing_support::Noise;
using testing_support::OldOrNewDifference;
using testing_support::PatchServer;
using testing_support::ReadTree;
using testing_support::RecordingPatcher;
using testing_support::Route;
using testing_support::TempDir;
using testing_support::TimeStampText;
using testing_support::TreeDifference;

constexpr char kClosePath[] = "/auth/close";

// A game of `count` files in three directories, every one of them changed: missing from the old
// tree or of another size there. Most are gzip-compressed, some plain, a few large enough to
// report progress on their way. A stalled file is served by the fault server, which sends its
// first bytes and then nothing. A twin is a second entry for the same local file right after
// it, in another letter case and with other bytes: the file must end as the twin has it.
class ManyFilesServer {
  public:
    explicit ManyFilesServer(int count, const std::set<int>& stalled = {},
                             FaultServer* fault = nullptr, const std::set<int>& twins = {}) {
        std::string xml =
            "<HaldenPatcher Version=\"2\">\n  <Product Name=\"Crownfall\" "
            "AuthClosePath=\"" +
            std::string(kClosePath) + "\">\n";
        for (int directory = 0; directory < 3; ++directory) {
            xml += "    <Directory Name=\"d" + std::to_string(directory) + "\">\n";
            for (int i = directory; i < count; i += 3) {
                AddFile(xml, i, stalled.count(i) ? fault : nullptr);
                if (twins.count(i)) {
                    AddTwin(xml, i);
                }
            }
            xml += "    </Directory>\n";
        }
        xml += "  </Product>\n</HaldenPatcher>\n";
        testing_support::WriteFile(nginx_.file(PatchServer::kManifestPath + 1),
                                   testing_support::Gzip(xml));
        testing_support::WriteFile(nginx_.file(kClosePath + 1), "closed\n");
    }

    uint16_t port() const { return nginx_.port(); }
    NginxServer& nginx() { return nginx_; }
    const GameTree& OldTree() const { return old_; }
    const GameTree& NewTree() const { return new_; }
    static std::string PathOf(int i) {
        return "d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin";
    }
    // The server loses the file: its request answers 404.
    void Remove(int i) { std::filesystem::remove(nginx_.file(PathOf(i))); }
    void WriteOldTree(const std::string& directory) const {
        for (const auto& [path, bytes] : old_) {
            testing_support::WriteFile(directory + "/" + path, bytes);
            testing_support::SetModificationTime(directory + "/" + path, PatchServer::kOldTime);
        }
    }

  private:
    // Right after file i: "F<i>.BIN", small and gzip-compressed.
    void AddTwin(std::string& xml, int i) {
        const std::string path = PathOf(i);
        const std::string name = "F" + std::to_string(i) + ".BIN";
        new_[path] = Noise(4096 + 100 * static_cast<size_t>(i), 900 + i);
        const std::string body = testing_support::Gzip(new_[path]);
        testing_support::WriteFile(nginx_.file("d" + std::to_string(i % 3) + "/" + name), body);
        xml += "      <File Name=\"" + name + "\" TotalSize=\"" +
               std::to_string(new_[path].size()) + "\" DownloadSize=\"" +
               std::to_string(body.size()) + "\" TimeStamp=\"" +
               TimeStampText(PatchServer::kNewStamp) + "\" CRC=\"" +
               std::to_string(Crc(new_[path])) + "\"/>\n";
    }
    void AddFile(std::string& xml, int i, FaultServer* fault) {
        const std::string path = PathOf(i);
        const size_t size = i % 7 == 3 ? 300 * 1024 + i : 2048 + 1500 * static_cast<size_t>(i);
        const bool compressed = i % 5 != 4;
        new_[path] = Noise(size, 100 + i);
        if (i % 2 == 0) {
            old_[path] = Noise(size / 2, 500 + i);
        }
        const std::string body = compressed ? testing_support::Gzip(new_[path]) : new_[path];
        std::string server;
        if (fault != nullptr) {
            fault->Set("/" + path, Route::Stall(body, 1000));
            server = " Server=\"127.0.0.1\" Port=\"" + std::to_string(fault->port()) + "\"";
        } else {
            testing_support::WriteFile(nginx_.file(path), body);
        }
        xml += "      <File Name=\"f" + std::to_string(i) + ".bin\" TotalSize=\"" +
               std::to_string(size) + "\" DownloadSize=\"" + std::to_string(body.size()) +
               "\" TimeStamp=\"" + TimeStampText(PatchServer::kNewStamp) + "\" CRC=\"" +
               std::to_string(Crc(new_[path])) + "\"" +
               (compressed ? "" : " Compressed=\"false\"") + server + "/>\n";
    }

    NginxServer nginx_;
    GameTree old_;
    GameTree new_;
};

// What a patch run left: the notifications, the log's texts, the counters and the accounting.
struct Outcome {
    std::vector<std::string> events;
    std::vector<std::string> log;
    uint32_t downloaded = 0;
    uint32_t decompressed = 0;
    uint32_t downloadDone = 0;
    uint32_t decompressDone = 0;
    uint32_t filesDone = 0;
};

std::vector<std::string> Matching(const std::vector<std::string>& events,
                                  const std::string& prefix) {
    std::vector<std::string> matching;
    for (const std::string& event : events) {
        if (event.rfind(prefix, 0) == 0) {
            matching.push_back(event);
        }
    }
    return matching;
}

// Work files and delta leftovers: none may outlive a run, however it ended.
std::vector<std::string> Leftovers(const std::string& directory) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".new") != std::string::npos || name.find("_delta") != std::string::npos ||
            name.find(".hld") != std::string::npos || name == "patchwork.jnl") {
            found.push_back(name);
        }
    }
    return found;
}

class ParallelDownloadsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The manifests' times are written for this zone.
        previous_ = platform::GetCurrentDirectory();
        Downloader::SetRetryPolicy({.retries = 4, .firstDelayMillis = 1});
    }
    void TearDown() override {
        unsetenv(kParallelDownloadsVariable);
        Downloader::SetRetryPolicy({});
        patcher_.reset();
        platform::SetCurrentDirectory(previous_.c_str());
    }

    // A fresh engine in directory, logging to its own file, with `inFlight` downloads at once.
    RecordingPatcher& NewPatcher(const std::string& directory, const char* inFlight) {
        patcher_.reset();
        EXPECT_TRUE(platform::SetCurrentDirectory(directory.c_str()));
        setenv(kParallelDownloadsVariable, inFlight, 1);
        patcher_ = std::make_unique<RecordingPatcher>();
        logPath_ = logs_ / ("run" + std::to_string(++runs_) + ".log");
        EXPECT_TRUE(DriverOf(*patcher_)->OpenLogChannel(0, logPath_.c_str(), "w"));
        return *patcher_;
    }
    bool RetrieveAndScan(RecordingPatcher& patcher, uint16_t port) {
        patcher.SetAutoScan(false);
        EXPECT_TRUE(patcher.Initialize("127.0.0.1", port, PatchServer::kManifestPath, kFlagWait));
        EXPECT_TRUE(patcher.StartScan(nullptr, kFlagWait));
        return patcher.NeedsPatch();
    }
    // One whole patch run in directory; the log's texts with the directory's name taken out.
    Outcome PatchIn(const std::string& directory, const char* inFlight, uint16_t port) {
        RecordingPatcher& patcher = NewPatcher(directory, inFlight);
        EXPECT_TRUE(RetrieveAndScan(patcher, port));
        EXPECT_TRUE(patcher.StartPatch(kFlagWait));
        return Collect(directory);
    }
    Outcome Collect(const std::string& directory) {
        Outcome outcome;
        outcome.events = patcher_->Events();
        const std::string hostDirectory = platform::GetCurrentDirectory();
        for (std::string line : LogTexts(logPath_)) {
            for (const std::string& name : {hostDirectory, directory}) {
                for (size_t at = line.find(name); at != std::string::npos; at = line.find(name)) {
                    line.replace(at, name.size(), "<game>");
                }
            }
            outcome.log.push_back(line);
        }
        uint32_t toDownload = 0;
        uint32_t toDecompress = 0;
        patcher_->GetTransferTotals(&outcome.downloaded, &toDownload, &outcome.decompressed,
                                    &toDecompress);
        const TransferEstimator& estimator =
            *PatchDriverTestPeer(DriverOf(*patcher_)).transferEstimator;
        using Row = TransferEstimator;
        outcome.downloadDone = estimator.GetCell(Row::kRowDownload, Row::kColumnDone);
        outcome.decompressDone = estimator.GetCell(Row::kRowDecompress, Row::kColumnDone);
        outcome.filesDone = estimator.GetCell(Row::kRowFileCount, Row::kColumnDone);
        return outcome;
    }
    void WaitUntilIdle() {
        for (int i = 0; i < 6000 && patcher_->IsBusy(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(patcher_->IsBusy());
    }

    // The serial run and the parallel run agree on everything but the order of events.
    static void ExpectSameRun(const Outcome& serial, const Outcome& parallel) {
        EXPECT_EQ(std::multiset<std::string>(parallel.log.begin(), parallel.log.end()),
                  std::multiset<std::string>(serial.log.begin(), serial.log.end()));
        EXPECT_EQ(Matching(parallel.events, "ReportError"), std::vector<std::string>{});
        EXPECT_EQ(Matching(parallel.events, "OnPatchComplete").size(), 1u);
        EXPECT_EQ(parallel.downloaded, serial.downloaded);
        EXPECT_EQ(parallel.decompressed, serial.decompressed);
        EXPECT_EQ(parallel.downloadDone, serial.downloadDone);
        EXPECT_EQ(parallel.decompressDone, serial.decompressDone);
        EXPECT_EQ(parallel.filesDone, serial.filesDone);
        // The overall bar adds up every download in flight: it never goes back, and ends full.
        std::vector<int> overall;
        for (const std::string& event : Matching(parallel.events, "OnProgress(")) {
            if (event.size() > 3 && event.compare(event.size() - 3, 3, ",3)") == 0) {
                overall.push_back(std::stoi(event.substr(11)));
            }
        }
        ASSERT_FALSE(overall.empty());
        EXPECT_TRUE(std::is_sorted(overall.begin(), overall.end()));
        EXPECT_EQ(overall.back(), 100);
    }

    TempDir serialGame_;
    TempDir parallelGame_;
    TempDir logs_;
    std::string logPath_;
    std::string previous_;
    std::unique_ptr<RecordingPatcher> patcher_;
    int runs_ = 0;
};

TEST_F(ParallelDownloadsTest, LimitComesFromTheEnvironmentWithinOneToEight) {
    unsetenv(kParallelDownloadsVariable);
    const int built = ParallelDownloadLimit();
    EXPECT_GE(built, 1);
    EXPECT_LE(built, kMaxParallelDownloads);
    const struct {
        const char* value;
        int expected;
    } cases[] = {
        {"1", 1},    {"3", 3},      {"8", 8},       {"9", 8},      {"123456789", 8}, {"0", built},
        {"", built}, {"-2", built}, {"two", built}, {" 3", built}, {"4x", built},    {"08", 8},
    };
    for (const auto& one : cases) {
        setenv(kParallelDownloadsVariable, one.value, 1);
        EXPECT_EQ(ParallelDownloadLimit(), one.expected) << '"' << one.value << '"';
    }
}

// The shared test game: distributions, a delta, a plain file, files the scan finds current;
// the delta keeps its place in the walk with nothing in flight around it.
TEST_F(ParallelDownloadsTest, PatchServerReleaseEndsAsWithOneDownloadAtATime) {
    PatchServer server;
    server.WriteOldTree(serialGame_.path());
    server.WriteOldTree(parallelGame_.path());

    const Outcome serial = PatchIn(serialGame_.path(), "1", server.port());
    const Outcome parallel = PatchIn(parallelGame_.path(), "4", server.port());

    EXPECT_EQ(TreeDifference(ReadTree(serialGame_.path()), server.ExpectedTree()), "");
    EXPECT_EQ(TreeDifference(ReadTree(parallelGame_.path()), server.ExpectedTree()), "");
    ExpectSameRun(serial, parallel);
}

TEST_F(ParallelDownloadsTest, ManyFilesEndAsWithOneDownloadAtATime) {
    ManyFilesServer server(40);
    server.WriteOldTree(serialGame_.path());
    server.WriteOldTree(parallelGame_.path());

    const Outcome serial = PatchIn(serialGame_.path(), "1", server.port());
    const Outcome parallel = PatchIn(parallelGame_.path(), "8", server.port());

    EXPECT_EQ(TreeDifference(ReadTree(serialGame_.path()), server.NewTree()), "");
    EXPECT_EQ(TreeDifference(ReadTree(parallelGame_.path()), server.NewTree()), "");
    ExpectSameRun(serial, parallel);
    // Each file was fetched once, and the close-out went out once per run.
    const std::string access = server.nginx().AccessLog();
    for (int i = 0; i < 40; ++i) {
        const std::string request = "GET /" + ManyFilesServer::PathOf(i) + " ";
        size_t count = 0;
        for (size_t at = access.find(request); at != std::string::npos;
             at = access.find(request, at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, 2u) << ManyFilesServer::PathOf(i);
    }
}

// Two entries for one file never download at once: the later waits until the earlier has been
// handed back, so the file ends as the later entry has it, as one at a time. The earlier entries
// are large and their twins small, so that a twin let through would end first.
TEST_F(ParallelDownloadsTest, AFileListedTwiceEndsAsItsLaterEntry) {
    ManyFilesServer server(12, {}, nullptr, {3, 10});
    const Outcome serial = PatchIn(serialGame_.path(), "1", server.port());
    const Outcome parallel = PatchIn(parallelGame_.path(), "4", server.port());
    EXPECT_EQ(TreeDifference(ReadTree(serialGame_.path()), server.NewTree()), "");
    EXPECT_EQ(TreeDifference(ReadTree(parallelGame_.path()), server.NewTree()), "");
    ExpectSameRun(serial, parallel);
}

// One file of the release is gone from the server: with one download at a time the run stops at
// it; with several, the others in flight are cancelled and the run stops with the same report.
TEST_F(ParallelDownloadsTest, FailedFileStopsTheRunWithTheSameReportAsOneAtATime) {
    ManyFilesServer server(40);
    server.Remove(14);
    server.WriteOldTree(serialGame_.path());
    server.WriteOldTree(parallelGame_.path());

    const Outcome serial = PatchIn(serialGame_.path(), "1", server.port());
    const Outcome parallel = PatchIn(parallelGame_.path(), "4", server.port());

    const std::vector<std::string> errors = Matching(serial.events, "ReportError");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("f14.bin"), std::string::npos) << errors[0];
    for (const Outcome* run : {&serial, &parallel}) {
        EXPECT_EQ(Matching(run->events, "ReportError"), errors);
        EXPECT_EQ(Matching(run->events, "OnStop()").size(), 1u);
        EXPECT_TRUE(Matching(run->events, "OnPatchComplete").empty());
        EXPECT_TRUE(Matching(run->events, "OnDiskSpaceShort").empty());
    }
    EXPECT_TRUE(patcher_->IsCancelled());
    for (const TempDir* game : {&serialGame_, &parallelGame_}) {
        EXPECT_EQ(OldOrNewDifference(ReadTree(game->path()), server.OldTree(), server.NewTree()),
                  "");
        EXPECT_EQ(Leftovers(game->path()), std::vector<std::string>{});
        const std::string failed = ManyFilesServer::PathOf(14);
        EXPECT_EQ(ReadTree(game->path())[failed], server.OldTree().at(failed));
    }
    // The close-out request of each run, sent once after the failure.
    const std::string access = server.nginx().AccessLog();
    size_t closeOuts = 0;
    for (size_t at = access.find(kClosePath); at != std::string::npos;
         at = access.find(kClosePath, at + 1)) {
        ++closeOuts;
    }
    EXPECT_EQ(closeOuts, 2u);
}

// Three downloads hang on a silent server while the others go on: a cancel ends all of them at
// once, removes their work files and leaves every file its old or its new version; a second
// run, with the server answering, completes the game.
TEST_F(ParallelDownloadsTest, CancelStopsEveryDownloadInFlightAtOnce) {
    FaultServer fault;
    auto server = std::make_unique<ManyFilesServer>(30, std::set<int>{0, 1, 2}, &fault);
    server->WriteOldTree(parallelGame_.path());
    RecordingPatcher& patcher = NewPatcher(parallelGame_.path(), "4");
    ASSERT_TRUE(RetrieveAndScan(patcher, server->port()));
    ASSERT_TRUE(patcher.StartPatch(0));
    ASSERT_TRUE(fault.WaitForRequests(3));
    // Their work files exist: the first bytes of each body have been written.
    for (int i = 0; i < 3; ++i) {
        const std::string work = parallelGame_ / (ManyFilesServer::PathOf(i) + ".new");
        for (int wait = 0; wait < 500 && !testing_support::Exists(work); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(testing_support::Exists(work)) << work;
    }

    const auto cancelled = std::chrono::steady_clock::now();
    patcher.Cancel(0);
    WaitUntilIdle();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(2));

    const std::vector<std::string> events = patcher.Events();
    EXPECT_TRUE(Matching(events, "OnPatchComplete").empty());
    const std::vector<std::string> errors = Matching(events, "ReportError");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("ReportError(120,Download cancelled at file f", 0), 0u) << errors[0];
    EXPECT_EQ(Leftovers(parallelGame_.path()), std::vector<std::string>{});
    const GameTree tree = ReadTree(parallelGame_.path());
    EXPECT_EQ(OldOrNewDifference(tree, server->OldTree(), server->NewTree()), "");
    for (int i = 0; i < 3; ++i) {
        const auto old = server->OldTree().find(ManyFilesServer::PathOf(i));
        EXPECT_EQ(tree.count(ManyFilesServer::PathOf(i)), old != server->OldTree().end() ? 1u : 0u);
    }

    // The same release with every file served: the second run finishes the job.
    fault.Stop();
    server = std::make_unique<ManyFilesServer>(30);
    const Outcome second = PatchIn(parallelGame_.path(), "4", server->port());
    EXPECT_EQ(Matching(second.events, "ReportError"), std::vector<std::string>{});
    EXPECT_EQ(TreeDifference(ReadTree(parallelGame_.path()), server->NewTree()), "");
}

}  // namespace
