/*
 * Checks how a patch driver starts, refuses, waits for and ends its worker. Calls go in through a
 * RecordingPatcher, which also records the callbacks. The fixture names a log file in a temporary
 * directory before it creates the patcher, and tests read that log back to see whether the worker
 * ran and in what order. PatchDriverTestPeer reads and sets the driver's internal state, so a test
 * can pose as being after a retrieval, or in the middle of a run, without a server. The
 * WorkerThread tests at the end use the thread class alone.
 */
#include "patcher/core/patch_driver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "patcher/core/patcher.h"
#include "platform/path.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "tests/patcher/core/log_lines.h"
#include "tests/patcher/core/worker_body.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::ContainsInOrder;
using testing_support::LogTexts;
using testing_support::RecordingPatcher;
using testing_support::StartWorkerBody;
using testing_support::TempDir;
using testing_support::WorkerBody;

// A loopback port that nothing listens on: bound by the kernel's choice, then released.
int ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero from the braces, which asks the kernel for a free one; getsockname
    // then tells which it chose.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    // The port comes back in network byte order: 8080 is stored as the bytes 1F 90, which a
    // little-endian machine would read as 36895 without the conversion.
    return ntohs(address.sin_port);
}

class DriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before the patcher is constructed, so the path is in place however early the driver
        // looks it up.
        setenv("CROWNFALL_PATCH_LOG", logPath_.c_str(), 1);
        patcher_ = std::make_unique<RecordingPatcher>();
        driver_ = DriverOf(*patcher_);
    }
    void TearDown() override {
        // The patcher goes first, while the log path is still set and the directory exists. From
        // here on driver_ dangles.
        patcher_.reset();
        unsetenv("CROWNFALL_PATCH_LOG");
    }
    std::vector<std::string> Log() const { return LogTexts(logPath_); }

    TempDir dir_;
    // Initialised from dir_, so it has to stay declared after it.
    const std::string logPath_ = dir_ / "patch.log";
    // The worker gets a pointer to this, so it is a member that outlives patcher_ and not a local
    // of the test.
    WorkerBody work_;
    std::unique_ptr<RecordingPatcher> patcher_;
    // Borrowed from patcher_ and valid only as long as that lives; never deleted here.
    PatchDriver* driver_ = nullptr;
};

TEST_F(DriverTest, CreatedIdleWithItsDefaults) {
    EXPECT_FALSE(driver_->IsBusy());
    EXPECT_TRUE(PatchDriverTestPeer(driver_).notify);
    EXPECT_TRUE(PatchDriverTestPeer(driver_).autoScan);
    EXPECT_EQ(-1, driver_->GetConnectionType());
    EXPECT_FALSE(PatchDriverTestPeer(driver_).initialised.load());
    EXPECT_EQ(platform::GetCurrentDirectory(), driver_->GetStartDirectory());
    EXPECT_FALSE(PatchDriverTestPeer(driver_).worker.HasHandle());
}

// The refusal depends on the initialised flag, which is false in a new driver; later tests set it
// by hand to get past this point. A refused call leaves no event, no thread handle and no log
// line, with or without kFlagWait.
TEST_F(DriverTest, ScansAndPatchRunsAreRefusedBeforeARetrieval) {
    EXPECT_FALSE(patcher_->StartScan(nullptr, 0));
    EXPECT_FALSE(patcher_->StartScan("A", kFlagWait));
    EXPECT_FALSE(patcher_->StartPatch(0));
    EXPECT_FALSE(patcher_->StartPatchFor("A", kFlagWait));
    EXPECT_TRUE(patcher_->Events().empty());
    EXPECT_FALSE(PatchDriverTestPeer(driver_).worker.HasHandle());
    EXPECT_FALSE(driver_->IsBusy());
    EXPECT_TRUE(Log().empty());
}

// A refused start still has an effect: the cancelled and abort flags come back false, while the
// mark of the run in progress stays.
TEST_F(DriverTest, ASecondPatchRunIsRefusedAfterClearingTheFlags) {
    PatchDriverTestPeer(driver_).initialised = true;
    PatchDriverTestPeer(driver_).patchRunning = true;
    patcher_->SetCancelled(true);
    PatchDriverTestPeer(driver_).abort = true;
    EXPECT_FALSE(patcher_->StartPatchFor("A", 0));
    EXPECT_FALSE(patcher_->IsCancelled());
    EXPECT_FALSE(PatchDriverTestPeer(driver_).abort.load());
    EXPECT_TRUE(PatchDriverTestPeer(driver_).patchRunning.load());
    EXPECT_FALSE(PatchDriverTestPeer(driver_).worker.HasHandle());
    EXPECT_TRUE(patcher_->IsBusy());
    // No worker stands behind this flag, so it is taken back by hand before the patcher is
    // destroyed.
    PatchDriverTestPeer(driver_).patchRunning = false;
}

TEST_F(DriverTest, InitializeWithWaitReturnsWhenTheRetrievalHasEnded) {
    const int port = ClosedPort();
    // Flags left over from an earlier run; the start has to clear them, or the new retrieval would
    // begin already aborted.
    PatchDriverTestPeer(driver_).abort = true;
    patcher_->SetCancelled(true);
    EXPECT_FALSE(patcher_->Initialize("127.0.0.1", port, "/patch.xml.gz", kFlagWait));
    EXPECT_FALSE(driver_->IsBusy());
    EXPECT_FALSE(PatchDriverTestPeer(driver_).retrievalRunning.load());
    EXPECT_FALSE(PatchDriverTestPeer(driver_).initialised.load());
    EXPECT_FALSE(PatchDriverTestPeer(driver_).abort.load());
    EXPECT_STREQ("127.0.0.1", patcher_->GetServerHost());
    EXPECT_EQ(port, patcher_->GetServerPort());
    EXPECT_EQ("/patch.xml.gz", PatchDriverTestPeer(driver_).manifestPath.value_or(""));
    EXPECT_EQ(WorkerMode::Retrieval, PatchDriverTestPeer(driver_).request.mode);
    const std::vector<std::string> log = Log();
    EXPECT_TRUE(ContainsInOrder(log, {"Checking Old Handles...\n", "Creating Thread...\n",
                                      "Thread Start\n", "Thread Finish\n"}));
    // Written by the starting thread after the start, so it may follow the worker's lines.
    EXPECT_TRUE(
        ContainsInOrder(log, {"Creating Thread...\n", "Done with Thread Creation Routine...\n"}));
}

TEST_F(DriverTest, InitializeDuringARetrievalLeavesItAlone) {
    PatchDriverTestPeer(driver_).serverHost = "first";
    // An empty document is enough, as only the survival of the pointer is checked. The holder
    // takes ownership of it.
    PatchDriverTestPeer(driver_).manifestDocument.reset(xmlNewDoc(BAD_CAST "1.0"));
    PatchDriverTestPeer(driver_).retrievalRunning = true;
    // Returns true although nothing is started: the host, the document and the missing thread
    // handle are all as before.
    EXPECT_TRUE(patcher_->Initialize("second", 1, "/other.xml", 0));
    EXPECT_STREQ("first", patcher_->GetServerHost());
    EXPECT_NE(nullptr, PatchDriverTestPeer(driver_).manifestDocument.get());
    EXPECT_FALSE(PatchDriverTestPeer(driver_).worker.HasHandle());
    PatchDriverTestPeer(driver_).retrievalRunning = false;
}

TEST_F(DriverTest, AScanRunsModeFourWithItsListAndFlags) {
    PatchDriverTestPeer(driver_).initialised = true;
    EXPECT_TRUE(patcher_->StartScan("A,B", kFlagWait | 0x400));
    EXPECT_FALSE(driver_->IsBusy());
    EXPECT_EQ(WorkerMode::Scan, PatchDriverTestPeer(driver_).request.mode);
    EXPECT_STREQ("A,B", PatchDriverTestPeer(driver_).request.distributionList);
    EXPECT_EQ(kFlagWait | 0x400, PatchDriverTestPeer(driver_).request.flags);
    const std::vector<std::string> log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ("Thread Start\n", log.front());
    EXPECT_EQ("Thread Finish\n", log.back());

    // The stored list holds at most 255 characters: 300 are cut to 255 and the scan still starts.
    const std::string longList(300, 'a');
    EXPECT_TRUE(patcher_->StartScan(longList.c_str(), kFlagWait));
    EXPECT_EQ(std::string(255, 'a'), PatchDriverTestPeer(driver_).request.distributionList);
    // A null list is stored as an empty string, so the 255 letters of the previous request do not
    // linger.
    EXPECT_TRUE(patcher_->StartScan(nullptr, kFlagWait));
    EXPECT_STREQ("", PatchDriverTestPeer(driver_).request.distributionList);
}

TEST_F(DriverTest, StartScanWaitsForARunningWorker) {
    std::atomic<bool> bodyDone{false};
    work_.body = [&] {
        // Long enough for StartScan to be called while this body is still running.
        platform::Sleep(150);
        bodyDone = true;
    };
    ASSERT_TRUE(StartWorkerBody(driver_, &work_));
    PatchDriverTestPeer(driver_).initialised = true;
    // Started without kFlagWait, so a finished body on return can only come from the wait for the
    // previous worker, not from a wait for the scan itself.
    EXPECT_TRUE(patcher_->StartScan(nullptr, 0));
    EXPECT_TRUE(bodyDone.load());
    driver_->WaitForWorker();
    EXPECT_FALSE(driver_->IsBusy());
}

TEST_F(DriverTest, APatchRunWithNothingPendingEndsAfterItsDownloadPhase) {
    PatchDriverTestPeer(driver_).initialised = true;
    EXPECT_TRUE(patcher_->StartPatch(kFlagWait));
    EXPECT_EQ(WorkerMode::Patch, PatchDriverTestPeer(driver_).request.mode);
    EXPECT_STREQ("", PatchDriverTestPeer(driver_).request.distributionList);
    EXPECT_FALSE(PatchDriverTestPeer(driver_).patchRunning.load());
    EXPECT_FALSE(driver_->IsBusy());
    const std::vector<std::string> log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ("Thread Start\n", log.front());
    EXPECT_EQ("Thread Finish\n", log.back());
}

// Cancels when the patch run's scan begins, as the player does from the dialog.
class CancellingPatcher : public RecordingPatcher {
  public:
    bool ResetTimeEstimate() override {
        // The base class records the event that the test counts below.
        RecordingPatcher::ResetTimeEstimate();
        // Passes 0 and not kFlagWait, because this hook is called from inside the run it cancels
        // and must return before that run can end.
        return Cancel(0);
    }
};

TEST_F(DriverTest, ACancelDuringThePatchRunsScanEndsTheRunWithoutDownloading) {
    const std::string previous = platform::GetCurrentDirectory();
    ASSERT_TRUE(platform::SetCurrentDirectory(dir_.path().c_str()));
    // Unscanned and missing locally: the run scans before it would download.
    testing_support::WriteFile(dir_ / "manifest.xml", R"(<HaldenPatcher Version="1">
  <Product Name="Crownfall" Server="127.0.0.1" Port="1">
    <File Name="a.bin" TotalSize="100" DownloadSize="40"/>
  </Product>
</HaldenPatcher>)");
    CancellingPatcher patcher;
    // Automatic scanning is on by default; left on, it could scan the file during initialization
    // and leave the patch run no scan to cancel.
    patcher.SetAutoScan(false);
    ASSERT_TRUE(patcher.InitializeFromFile("manifest.xml", kFlagWait));
    // Drops the events of the initialization, so that the first one left belongs to the patch run.
    patcher.ClearEvents();

    // True means that the run was started, not that it completed: a cancelled run returns it too.
    ASSERT_TRUE(patcher.StartPatch(kFlagWait));
    EXPECT_FALSE(PatchDriverTestPeer(DriverOf(patcher)).patchRunning.load());
    EXPECT_FALSE(patcher.IsBusy());
    const std::vector<std::string> events = patcher.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ("ResetTimeEstimate()", events.front());
    // The download phase would begin by resetting the estimate again.
    EXPECT_EQ(1, std::count(events.begin(), events.end(), "ResetTimeEstimate()"));
    EXPECT_EQ(0, std::count(events.begin(), events.end(), "OnPatchComplete()"));
    // Finding the text at position 0 is a prefix test, so whatever follows the first two arguments
    // does not matter.
    EXPECT_EQ(0, std::count_if(events.begin(), events.end(), [](const std::string& event) {
                  return event.rfind("OnFileStatus(a.bin,0)", 0) == 0;
              }));
    platform::SetCurrentDirectory(previous.c_str());
}

TEST_F(DriverTest, WaitForWorkerDispatchesWindowMessages) {
    std::atomic<int> dispatched{0};
    const platform::WindowHandle window = platform::CreateWindow(
        [&](platform::WindowHandle, uint32_t, uintptr_t, intptr_t) -> intptr_t {
            dispatched.fetch_add(1);
            return 0;
        });
    work_.body = [&] {
        for (int i = 0; i < 12; ++i) {
            platform::PostMessage(window, platform::kMessageUser + 1, 0, 0);
        }
        // The worker does not end until all 12 messages are handled, so a wait that merely joined
        // the thread would hang here.
        while (dispatched.load() < 12) {
            platform::Sleep(1);
        }
    };
    ASSERT_TRUE(StartWorkerBody(driver_, &work_));
    driver_->WaitForWorker();
    EXPECT_EQ(12, dispatched.load());
    platform::DestroyWindow(window);
}

TEST_F(DriverTest, EndingTheRetrievalReturnsToTheSavedDirectory) {
    const std::string before = platform::GetCurrentDirectory();
    TempDir saved;
    std::snprintf(PatchDriverTestPeer(driver_).savedDirectory,
                  sizeof PatchDriverTestPeer(driver_).savedDirectory, "%s", saved.path().c_str());
    // The argument becomes the running flag: true sets it and leaves the directory alone, false
    // clears it and changes to the saved directory.
    driver_->EndRetrieval(true);
    EXPECT_TRUE(PatchDriverTestPeer(driver_).retrievalRunning.load());
    EXPECT_EQ(before, platform::GetCurrentDirectory());
    driver_->EndRetrieval(false);
    EXPECT_FALSE(PatchDriverTestPeer(driver_).retrievalRunning.load());
    EXPECT_EQ(platform::ToHostPath(platform::GetCurrentDirectory()), saved.path());
    // Leaves the saved directory before its TempDir goes out of scope.
    platform::SetCurrentDirectory(before.c_str());
}

using DriverDeathTest = DriverTest;

TEST_F(DriverDeathTest, ARequestedExitEndsTheProcessWhenTheWorkerFinishes) {
    // Forked as it stands (no other thread runs yet), so that the child writes the same log.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Exit code 0 must come from the requested exit. If the process outlives the worker, it
    // reaches the exit with 3 and the expectation fails.
    EXPECT_EXIT(
        {
            work_.body = [this] {
                PatchDriverTestPeer(driver_).exitRequested = true;
                PatchDriverTestPeer(driver_).request.mode =
                    static_cast<WorkerMode>(-1);  // no work: straight to the end of the worker
                PatchDriver::WorkerMain(&PatchDriverTestPeer(driver_).request);
            };
            StartWorkerBody(driver_, &work_);
            driver_->WaitForWorker();
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
    // The child wrote this file, and the parent reads it. The last line shows that the exit came
    // after the worker's closing entry.
    const std::vector<std::string> log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ("Thread Finish\n", log.back());
}

TEST_F(DriverDeathTest, ARequestedExitTakesEffectAtTheNextStart) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // Here the request is pending before any worker exists, and StartScan must end the process
    // with 0 before the exit with 3 is reached.
    EXPECT_EXIT(
        {
            PatchDriverTestPeer(driver_).initialised = true;
            PatchDriverTestPeer(driver_).exitRequested = true;
            patcher_->StartScan(nullptr, kFlagWait);
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(WorkerThreadTest, OneHandleAtATime) {
    // Static, so that the lambda below can use it without a capture and still convert to a plain
    // function pointer.
    static std::atomic<int> runs{0};
    WorkerThread thread;
    // Without a handle, Wait gives -1, CloseHandle gives false and the thread id is UINT32_MAX.
    EXPECT_EQ(-1, thread.Wait());
    EXPECT_FALSE(thread.CloseHandle());
    EXPECT_EQ(UINT32_MAX, thread.GetThreadId());

    auto entry = [](void* argument) -> uint32_t {
        runs.fetch_add(1);
        // Returns its argument as the exit code, so Wait shows which argument the thread received.
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument));
    };
    ASSERT_TRUE(thread.Start(entry, reinterpret_cast<void*>(uintptr_t{7})));
    EXPECT_NE(UINT32_MAX, thread.GetThreadId());
    EXPECT_EQ(7, thread.Wait());
    // The handle is kept after the thread has ended, and a start is refused until it is closed.
    EXPECT_TRUE(thread.HasHandle());
    EXPECT_FALSE(thread.Start(entry, nullptr));
    EXPECT_EQ(1, runs.load());
    EXPECT_TRUE(thread.CloseHandle());
    // Null entry and argument keep the stored ones.
    ASSERT_TRUE(thread.Start(nullptr, nullptr));
    // Again 7, so the stored argument was used; a null one passed through would have given 0.
    EXPECT_EQ(7, thread.Wait());
    EXPECT_EQ(2, runs.load());
}

TEST(WorkerThreadTest, ABodyCannotJoinItself) {
    struct Probe {
        WorkerThread* thread;
        std::atomic<bool> current{false};
        // This and closed start with the opposite of what the test expects, so a body that never
        // ran cannot pass.
        std::atomic<int> wait{0};
        std::atomic<bool> closed{true};
    };
    WorkerThread thread(platform::kThreadPriorityHighest);
    Probe probe{&thread};
    ASSERT_TRUE(thread.Start(
        [](void* argument) -> uint32_t {
            auto* p = static_cast<Probe*>(argument);
            p->current = p->thread->IsCurrentThread();
            // Must return -1 at once, since a thread waiting for its own end would block for good.
            p->wait = p->thread->Wait();
            p->closed = p->thread->CloseHandle();
            return 0;
        },
        &probe));
    // The refused calls inside the body left the handle usable, so the outer thread can still
    // wait. Once this returns, the body no longer touches the probe on this stack.
    EXPECT_EQ(0, thread.Wait());
    EXPECT_FALSE(thread.IsCurrentThread());
    EXPECT_TRUE(probe.current.load());
    EXPECT_EQ(-1, probe.wait.load());
    EXPECT_FALSE(probe.closed.load());
    EXPECT_TRUE(thread.CloseHandle());
}

}  // namespace
