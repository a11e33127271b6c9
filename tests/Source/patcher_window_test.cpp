/*
 * Drives a patcher front end through its notification methods and checks the fields they store and
 * the redraw messages they post. UpdateWindow makes itself the current window and counts those
 * messages as Pump dispatches them, so a test can tell a notification that posts from one that
 * only stores. Most tests make the calls directly; two let a worker body make them from another
 * thread. A window is declared before its patcher, so the patcher is destroyed first and has a
 * window to post to for its whole life.
 */
#include "Source/patcher_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/thread.h"
#include "platform/window.h"
#include "tests/patcher/core/worker_body.h"
#include "tests/support/patch_driver_test_peer.h"

namespace {

using testing_support::StartWorkerBody;
using testing_support::WorkerBody;

// Counts the update messages that reach a window of the calling thread.
class UpdateWindow {
  public:
    UpdateWindow() {
        // The handler captures this, so the object has to stay at its address for as long as the
        // window exists.
        handle_ = platform::CreateWindow([this](platform::WindowHandle, uint32_t message,
                                                uintptr_t wParam, intptr_t lParam) -> intptr_t {
            // A post that carried a parameter would not be counted, so the expected counts also
            // check that updates are sent without data.
            if (message == kMessagePatcherUpdate && wParam == 0 && lParam == 0) {
                updates_.fetch_add(1);
            }
            return 0;
        });
        SetCurrentWindow(handle_);
    }
    ~UpdateWindow() {
        // The current window is cleared before the handle is destroyed, so that no later post is
        // aimed at a dead window.
        SetCurrentWindow(platform::kNoWindow);
        platform::DestroyWindow(handle_);
    }
    // Dispatches everything queued; the number of update messages seen so far.
    int Pump() {
        platform::Message message;
        // The loop ends when the queue is empty, which relies on each peek taking its message off
        // the queue. The total is never set back, so tests compare running sums.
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
    // The wait belongs in this destructor and not only in the base: once it returns,
    // perActivityCalls is gone and virtual calls no longer reach the overrides here, so a running
    // worker must have ended by then.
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

TEST(PatcherWindowTest, NotifyFileStoresTheNameAndEndsThere) {
    UpdateWindow window;
    ProbeWindow patcher;
    // Only the part behind the last backslash is kept as the name, and the second argument lands
    // in fileActivity. The zero count below shows that the call is not passed on to the
    // per-activity methods.
    patcher.NotifyFile("C:\\game\\data\\a.bin", 1);
    EXPECT_EQ("a.bin", patcher.GetFileName());
    EXPECT_EQ(1, patcher.fileActivity.load());
    EXPECT_EQ(0, patcher.perActivityCalls.load());
    EXPECT_EQ(1, window.Pump());

    // A null path is accepted and empties the name; a name of 400 characters is cut to its first
    // 259.
    patcher.NotifyFile(nullptr, 0);
    EXPECT_EQ("", patcher.GetFileName());
    patcher.NotifyFile(std::string(400, 'n').c_str(), 3);
    EXPECT_EQ(std::string(259, 'n'), patcher.GetFileName());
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
        // A fresh window for each row starts the count at 0, so one post per call can be checked
        // exactly.
        UpdateWindow window;
        PatcherWindow patcher;
        patcher.filePercent = 11;
        patcher.overallPercent = 22;
        PatchDriver* driver = DriverOf(patcher);
        // Four different values, so that a total copied into the wrong field shows up.
        PatchDriverTestPeer(driver).bytesDownloaded = 1;
        PatchDriverTestPeer(driver).bytesToDownload = 2;
        PatchDriverTestPeer(driver).bytesDecompressed = 3;
        PatchDriverTestPeer(driver).bytesToDecompress = 4;
        // Channel 0 moves both bars, 1, 2 and 7 the file bar, and 3 the overall bar. For channel 3
        // the file bar stays at 11 while the overall bar goes from 22 to 50.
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
        // The first argument becomes the new maximum and the position returns to 0. Channels 2 and
        // 7 move the file bar in OnProgress but reset nothing here, and even a call that changes
        // nothing posts once.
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
    // Construction alone registers the object as the patcher of the process.
    EXPECT_EQ(&patcher, GetProcessPatcher());

    EXPECT_TRUE(patcher.ReportError(kResultInitialScan, std::string(300, 'e').c_str()));
    EXPECT_EQ(kResultInitialScan, patcher.errorCode.load());
    EXPECT_EQ(std::string(259, 'e'), patcher.GetMessage());
    EXPECT_TRUE(patcher.ReportErrorAlt(82, "alt\n"));
    EXPECT_EQ(82, patcher.errorCode.load());
    EXPECT_EQ("alt\n", patcher.GetMessage());
    EXPECT_TRUE(patcher.OnTimeEstimate(1000, 60));
    EXPECT_EQ(1000, patcher.completionTime.load());
    EXPECT_EQ(60, patcher.secondsLeft.load());
    // One post each from ReportError, ReportErrorAlt and OnTimeEstimate.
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
    EXPECT_FALSE(PatchDriverTestPeer(DriverOf(patcher)).exitRequested.load());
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
    // Declared before the patcher so that the body outlives it.
    WorkerBody work;
    PatcherWindow patcher;
    work.body = [&patcher] {
        for (int i = 0; i < 50; ++i) {
            patcher.OnProgress(i, kChannelDownload);
            patcher.ReportError(i, "text");
        }
    };
    ASSERT_TRUE(StartWorkerBody(DriverOf(patcher), &work));
    int updates = 0;
    // Both conditions are needed: the worker may be idle while messages are still queued, and the
    // count may reach 100 while it is still finishing. The 100 comes from 50 rounds with two posts
    // each.
    while (patcher.IsBusy() || updates < 100) {
        updates = window.Pump();
        platform::Sleep(1);
    }
    // One more pump shows that nothing beyond the expected messages was queued.
    EXPECT_EQ(100, window.Pump());
    EXPECT_EQ(49, patcher.filePercent.load());
    EXPECT_EQ("text", patcher.GetMessage());
}

TEST(PatcherWindowTest, ConstructionResetsTheFrontEndResult) {
    // A value other than 0 makes the reset by the constructor visible.
    SetFrontEndResult(2);
    PatcherWindow patcher;
    EXPECT_EQ(0, GetFrontEndResult());
    EXPECT_TRUE(patcher.keepRunning.load());
    EXPECT_EQ(kResultOk, patcher.errorCode.load());
}

TEST(PatcherWindowTest, DeletingThePatcherWaitsForTheWorker) {
    WorkerBody work;
    std::atomic<bool> finished{false};
    auto* patcher = new ProbeWindow;
    // The body uses locals by reference, which holds because the deletion below returns only after
    // the worker has ended. The loop ends only on cancellation, so the wait in the ProbeWindow
    // destructor has to bring that about itself.
    work.body = [&] {
        // The deletion sets cancelled first; the worker reports on after that, to a live object.
        while (!patcher->IsCancelled()) {
            patcher->OnProgress(1, kChannelDownload);
            platform::Sleep(1);
        }
        // Keeps the worker busy well past the cancellation, so a deletion that did not wait would
        // return before finished is set.
        platform::Sleep(100);
        patcher->NotifyFile("C:\\late.bin", 0);
        patcher->OnProgress(2, kChannelOverall);
        finished = true;
    };
    ASSERT_TRUE(StartWorkerBody(DriverOf(*patcher), &work));
    // Gives the worker time to get into its loop before the deletion starts.
    platform::Sleep(20);
    delete patcher;
    EXPECT_TRUE(finished.load());
}

}  // namespace
