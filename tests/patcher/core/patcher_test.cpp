#include "patcher/core/patcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "patcher/core/patcher_window.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "tests/patcher/core/worker_body.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::RecordingPatcher;
using testing_support::StartWorkerBody;
using testing_support::TempDir;
using testing_support::WorkerBody;

// Counts the update messages that reach a window of the calling thread.
class UpdateWindow {
  public:
    UpdateWindow() {
        handle_ = platform::CreateWindow([this](platform::WindowHandle, uint32_t message,
                                                uintptr_t wParam, intptr_t lParam) -> intptr_t {
            if (message == kMessagePatcherUpdate && wParam == 0 && lParam == 0) {
                updates_.fetch_add(1);
            }
            return 0;
        });
        SetCurrentWindow(handle_);
    }
    ~UpdateWindow() {
        SetCurrentWindow(platform::kNoWindow);
        platform::DestroyWindow(handle_);
    }
    // Dispatches everything queued; the number of update messages seen so far.
    int Pump() {
        platform::Message message;
        while (platform::PeekMessage(&message, true)) {
            platform::DispatchMessage(message);
        }
        return updates_.load();
    }
    platform::WindowHandle handle() const { return handle_; }

  private:
    platform::WindowHandle handle_ = platform::kNoWindow;
    std::atomic<int> updates_{0};
};

// A window front end that also records whether the base's per-activity notifications ran.
class ProbeWindow : public PatcherWindow {
  public:
    ~ProbeWindow() override { WaitUntilIdle(); }
    bool OnFileDownloading(const char*) override { return Count(); }
    bool OnFileDecompressing(const char*) override { return Count(); }
    bool OnFileDone(const char*) override { return Count(); }
    std::atomic<int> perActivityCalls{0};

  private:
    bool Count() {
        perActivityCalls.fetch_add(1);
        return true;
    }
};

TEST(PatcherTest, NotifyFileDeliversTheNameAfterTheLastSeparator) {
    struct Case {
        const char* path;
        int activity;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"C:\\game\\data\\a.bin", 0, {"OnFileStatus(a.bin,0)", "OnFileDownloading(a.bin)"}},
        {"http://host:7060/x/b.gz", 1, {"OnFileStatus(b.gz,1)", "OnFileDecompressing(b.gz)"}},
        {"mixed\\dir/c.txt", 3, {"OnFileStatus(c.txt,3)", "OnFileDone(c.txt)"}},
        {"whole.bin", 4, {"OnFileStatus(whole.bin,4)"}},
        {"C:\\dir\\", 5, {"OnFileStatus(,5)"}},
        {nullptr, 0, {"OnFileStatus(<none>,0)"}},
    };
    for (const Case& c : cases) {
        RecordingPatcher patcher;
        EXPECT_TRUE(patcher.NotifyFile(c.path, c.activity));
        EXPECT_EQ(c.events, patcher.Events()) << (c.path ? c.path : "null");
    }
}

TEST(PatcherTest, NotifyFileLeavesTheCallersPathAlone) {
    RecordingPatcher patcher;
    char path[] = "C:\\game\\a.bin";
    patcher.NotifyFile(path, 0);
    EXPECT_STREQ("C:\\game\\a.bin", path);
}

TEST(PatcherWindowTest, NotifyFileStoresTheNameAndEndsThere) {
    UpdateWindow window;
    ProbeWindow patcher;
    patcher.NotifyFile("C:\\game\\data\\a.bin", 1);
    EXPECT_EQ("a.bin", patcher.GetFileName());
    EXPECT_EQ(1, patcher.fileActivity.load());
    EXPECT_EQ(0, patcher.perActivityCalls.load());
    EXPECT_EQ(1, window.Pump());

    patcher.NotifyFile(nullptr, 0);
    EXPECT_EQ("", patcher.GetFileName());
    patcher.NotifyFile(std::string(400, 'n').c_str(), 3);
    EXPECT_EQ(std::string(259, 'n'), patcher.GetFileName());
}

TEST(PatcherTest, FirstDataIsDeliveredOnceAcrossThreads) {
    RecordingPatcher patcher;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&patcher] {
            for (int j = 0; j < 100; ++j) {
                EXPECT_TRUE(patcher.NotifyFirstData());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(1u, patcher.EventsStartingWith("OnFirstData").size());
}

TEST(PatcherWindowTest, ProgressChannelsMoveTheirBars) {
    struct Case {
        int channel;
        int filePercent;
        int overallPercent;
    };
    // Starting from file 11 and overall 22, OnProgress(50, channel) leaves:
    const Case cases[] = {{0, 50, 50}, {1, 50, 22}, {2, 50, 22}, {3, 11, 50},
                          {4, 11, 22}, {5, 11, 22}, {6, 11, 22}, {7, 50, 22}};
    for (const Case& c : cases) {
        UpdateWindow window;
        PatcherWindow patcher;
        patcher.filePercent = 11;
        patcher.overallPercent = 22;
        PatchDriver* driver = patcher.GetDriver();
        driver->bytesDownloaded = 1;
        driver->bytesToDownload = 2;
        driver->bytesDecompressed = 3;
        driver->bytesToDecompress = 4;
        EXPECT_TRUE(patcher.OnProgress(50, c.channel));
        EXPECT_EQ(c.filePercent, patcher.filePercent.load()) << "channel " << c.channel;
        EXPECT_EQ(c.overallPercent, patcher.overallPercent.load()) << "channel " << c.channel;
        // Every channel refreshes the transfer totals and posts.
        EXPECT_EQ(1u, patcher.bytesDownloaded.load());
        EXPECT_EQ(2u, patcher.bytesToDownload.load());
        EXPECT_EQ(3u, patcher.bytesDecompressed.load());
        EXPECT_EQ(4u, patcher.bytesToDecompress.load());
        EXPECT_EQ(1, window.Pump()) << "channel " << c.channel;
    }
}

TEST(PatcherWindowTest, ResetProgressChannels) {
    struct Case {
        int channel;
        int filePercent, fileMaximum, overallPercent, overallMaximum;
    };
    // Starting from 11, 12, 13, 14, ResetProgress(100, channel) leaves:
    const Case cases[] = {
        {0, 0, 100, 0, 100}, {1, 0, 100, 13, 14}, {2, 11, 12, 13, 14},
        {3, 11, 12, 0, 100}, {4, 11, 12, 13, 14}, {7, 11, 12, 13, 14},
    };
    for (const Case& c : cases) {
        UpdateWindow window;
        PatcherWindow patcher;
        patcher.filePercent = 11;
        patcher.fileMaximum = 12;
        patcher.overallPercent = 13;
        patcher.overallMaximum = 14;
        EXPECT_TRUE(patcher.ResetProgress(100, c.channel));
        EXPECT_EQ(c.filePercent, patcher.filePercent.load()) << "channel " << c.channel;
        EXPECT_EQ(c.fileMaximum, patcher.fileMaximum.load()) << "channel " << c.channel;
        EXPECT_EQ(c.overallPercent, patcher.overallPercent.load()) << "channel " << c.channel;
        EXPECT_EQ(c.overallMaximum, patcher.overallMaximum.load()) << "channel " << c.channel;
        EXPECT_EQ(1, window.Pump());
    }
}

TEST(PatcherWindowTest, NotificationsStoreTheirFieldsAndPostOnlyWhereTheyShould) {
    UpdateWindow window;
    PatcherWindow patcher;
    EXPECT_EQ(&patcher, GetProcessPatcher());

    EXPECT_TRUE(patcher.ReportError(81, std::string(300, 'e').c_str()));
    EXPECT_EQ(81, patcher.errorCode.load());
    EXPECT_EQ(std::string(259, 'e'), patcher.GetMessage());
    EXPECT_TRUE(patcher.ReportErrorAlt(82, "alt\n"));
    EXPECT_EQ(82, patcher.errorCode.load());
    EXPECT_EQ("alt\n", patcher.GetMessage());
    EXPECT_TRUE(patcher.OnTimeEstimate(1000, 60));
    EXPECT_EQ(1000, patcher.completionTime.load());
    EXPECT_EQ(60, patcher.secondsLeft.load());
    EXPECT_EQ(3, window.Pump());

    // These change fields without a redraw.
    EXPECT_TRUE(patcher.ResetTimeEstimate());
    EXPECT_EQ(0, patcher.completionTime.load());
    EXPECT_EQ(0, patcher.secondsLeft.load());
    EXPECT_TRUE(patcher.OnPatchComplete());
    EXPECT_EQ(1, patcher.completed.load());
    EXPECT_TRUE(patcher.keepRunning.load());
    EXPECT_TRUE(patcher.OnStop());
    EXPECT_FALSE(patcher.keepRunning.load());
    EXPECT_EQ(3, window.Pump());

    // A restart request is remembered for the end of the run, and the run goes on.
    EXPECT_FALSE(patcher.RequestRestart("C:\\game\\Patcher.exe", 1));
    EXPECT_EQ("C:\\game\\Patcher.exe", patcher.GetMessage());
    EXPECT_EQ(1, patcher.restartPending.load());
    EXPECT_FALSE(patcher.GetDriver()->exitRequested.load());
    EXPECT_EQ(4, window.Pump());
}

TEST(PatcherWindowTest, NothingIsPostedWithoutACurrentWindow) {
    PatcherWindow patcher;
    SetCurrentWindow(platform::kNoWindow);
    EXPECT_TRUE(patcher.ReportError(1, "x"));
    platform::Message message;
    EXPECT_FALSE(platform::PeekMessage(&message, true));
}

TEST(PatcherWindowTest, PostsFromTheWorkerReachTheDialogThread) {
    UpdateWindow window;
    WorkerBody work;
    PatcherWindow patcher;
    work.body = [&patcher] {
        for (int i = 0; i < 50; ++i) {
            patcher.OnProgress(i, kChannelDownload);
            patcher.ReportError(i, "text");
        }
    };
    ASSERT_TRUE(StartWorkerBody(patcher.GetDriver(), &work));
    int updates = 0;
    while (patcher.IsBusy() || updates < 100) {
        updates = window.Pump();
        platform::Sleep(1);
    }
    EXPECT_EQ(100, window.Pump());
    EXPECT_EQ(49, patcher.filePercent.load());
    EXPECT_EQ("text", patcher.GetMessage());
}

TEST(PatcherWindowTest, ConstructionResetsTheFrontEndResult) {
    SetFrontEndResult(2);
    PatcherWindow patcher;
    EXPECT_EQ(0, GetFrontEndResult());
    EXPECT_TRUE(patcher.keepRunning.load());
    EXPECT_EQ(0, patcher.errorCode.load());
}

TEST(PatcherTest, DeletingThePatcherWaitsForTheWorker) {
    WorkerBody work;
    std::atomic<bool> finished{false};
    auto* patcher = new ProbeWindow;
    work.body = [&] {
        // The deletion sets cancelled first; the worker reports on after that, to a live object.
        while (!patcher->IsCancelled()) {
            patcher->OnProgress(1, kChannelDownload);
            platform::Sleep(1);
        }
        platform::Sleep(100);
        patcher->NotifyFile("C:\\late.bin", 0);
        patcher->OnProgress(2, kChannelOverall);
        finished = true;
    };
    ASSERT_TRUE(StartWorkerBody(patcher->GetDriver(), &work));
    platform::Sleep(20);
    delete patcher;
    EXPECT_TRUE(finished.load());
}

TEST(PatcherTest, DeletingThePatcherWaitsForASelfCopy) {
    struct Copy {
        Patcher* patcher;
        std::atomic<bool> finished{false};
    };
    auto* patcher = new RecordingPatcher;
    Copy copy{patcher};
    ASSERT_TRUE(patcher->GetDriver()->copyThread.Start(
        [](void* argument) -> uint32_t {
            auto* job = static_cast<Copy*>(argument);
            platform::Sleep(100);
            job->patcher->Log("File Copy: Complete\n", 0);
            job->finished = true;
            return 0;
        },
        &copy));
    delete patcher;
    EXPECT_TRUE(copy.finished.load());
}

class CacheFileTest : public ::testing::Test {
  protected:
    TempDir dir_;
    testing_support::CurrentDirectory inside_{dir_.path()};
};

TEST_F(CacheFileTest, DeletingThePatcherRemovesTheSixtyCacheNames) {
    std::vector<std::string> cached;
    for (int n = 0; n < 15; ++n) {
        for (const char* ending : {".xml", ".xml.gz", ".txt", ".txt.gz"}) {
            cached.push_back("~spatchfile_" + std::to_string(n) + ending);
        }
    }
    const std::vector<std::string> kept = {"~spatchfile_15.xml", "~spatchfile_0.tmp",
                                           "spatchfile_0.txt", "~spatchfile_1.XML.gz.bak"};
    for (const std::string& name : cached) {
        testing_support::WriteFile(dir_ / name, "x");
    }
    for (const std::string& name : kept) {
        testing_support::WriteFile(dir_ / name, "x");
    }
    { RecordingPatcher patcher; }
    for (const std::string& name : cached) {
        EXPECT_FALSE(testing_support::Exists(dir_ / name)) << name;
    }
    for (const std::string& name : kept) {
        EXPECT_TRUE(testing_support::Exists(dir_ / name)) << name;
    }
    // Missing names are no error: a second patcher finds nothing to delete.
    { RecordingPatcher patcher; }
}

TEST(PatcherTest, CancelRaisesTheFlagsAndStops) {
    RecordingPatcher patcher;
    EXPECT_TRUE(patcher.Cancel(0));
    EXPECT_TRUE(patcher.IsCancelled());
    EXPECT_TRUE(patcher.GetDriver()->abort.load());
    EXPECT_EQ(std::vector<std::string>{"OnStop()"}, patcher.Events());
    EXPECT_TRUE(patcher.SetCancelled(false));
    EXPECT_FALSE(patcher.IsCancelled());
}

TEST(PatcherTest, CancelWithWaitDispatchesMessagesUntilTheWorkerEnds) {
    std::atomic<int> dispatched{0};
    const platform::WindowHandle window = platform::CreateWindow(
        [&](platform::WindowHandle, uint32_t message, uintptr_t, intptr_t) -> intptr_t {
            if (message == kMessagePatcherUpdate) {
                dispatched.fetch_add(1);
            }
            return 0;
        });
    WorkerBody work;
    RecordingPatcher patcher;
    work.body = [&] {
        // The worker only ends once the cancelling thread has dispatched its message.
        while (!patcher.GetDriver()->abort.load()) {
            platform::Sleep(1);
        }
        platform::PostMessage(window, kMessagePatcherUpdate, 0, 0);
        while (dispatched.load() == 0) {
            platform::Sleep(1);
        }
    };
    ASSERT_TRUE(StartWorkerBody(patcher.GetDriver(), &work));
    EXPECT_TRUE(patcher.Cancel(kFlagWait));
    EXPECT_FALSE(patcher.IsBusy());
    EXPECT_EQ(1, dispatched.load());
    EXPECT_EQ(std::vector<std::string>{"OnStop()"}, patcher.Events());
    platform::DestroyWindow(window);
}

TEST(PatcherTest, InitializeFromFileReportsAnUnreadableManifest) {
    TempDir dir;
    testing_support::WriteFile(dir / "bad.xml", "not xml at all <<<");
    for (const std::string& path : {dir / "bad.xml", dir / "missing.xml"}) {
        RecordingPatcher patcher;
        EXPECT_FALSE(patcher.InitializeFromFile(path.c_str(), kFlagWait));
        EXPECT_EQ(std::vector<std::string>{"ReportError(83,Error initializing patcher.\n)"},
                  patcher.Events());
        EXPECT_FALSE(patcher.IsBusy());
        EXPECT_EQ(nullptr, patcher.GetDriver()->manifestDocument.get());
    }
}

TEST(PatcherTest, InitializeWithLoginHonoursTheLengths) {
    struct Case {
        const char* user;
        const char* password;
        int userLength, passwordLength;
        const char *expectedUser, *expectedPassword;
    };
    const Case cases[] = {
        {"player123", "secret!!", 6, 6, "player", "secret"},
        {"player", "secret", 0, -1, "player", "secret"},
        {"pl", "se", 64, 64, "pl", "se"},
    };
    for (const Case& c : cases) {
        RecordingPatcher patcher;
        PatchDriver* driver = patcher.GetDriver();
        driver->retrievalRunning = true;  // keeps the worker from starting
        EXPECT_TRUE(patcher.InitializeWithLogin("host", 1, "/m.xml.gz", c.user, c.password, 0,
                                                c.userLength, c.passwordLength));
        EXPECT_EQ(c.expectedUser, driver->userName.value_or("<none>"));
        EXPECT_EQ(c.expectedPassword, driver->password.value_or("<none>"));
        driver->retrievalRunning = false;
    }
}

TEST(PatcherTest, ForwardsToTheDriversFields) {
    RecordingPatcher patcher;
    PatchDriver* driver = patcher.GetDriver();
    driver->bytesDownloaded = 10;
    driver->bytesToDownload = 20;
    driver->bytesDecompressed = 30;
    driver->bytesToDecompress = 40;
    uint32_t totals[4] = {};
    EXPECT_TRUE(patcher.GetTransferTotals(&totals[0], &totals[1], &totals[2], &totals[3]));
    EXPECT_EQ(10u, totals[0]);
    EXPECT_EQ(20u, totals[1]);
    EXPECT_EQ(30u, totals[2]);
    EXPECT_EQ(40u, totals[3]);
    EXPECT_TRUE(driver->autoScan);
    EXPECT_TRUE(patcher.SetAutoScan(false));
    EXPECT_FALSE(driver->autoScan);
    EXPECT_EQ(-1, patcher.GetConnectionType());
    EXPECT_EQ(nullptr, patcher.GetServerHost());
    EXPECT_NE(nullptr, patcher.GetTransferEstimator());
    EXPECT_EQ(platform::GetCurrentDirectory(), patcher.GetStartDirectory());
}

}  // namespace
