/*
 * Drives a Patcher from outside and checks what it reports: RecordingPatcher turns callbacks into
 * strings, so a test can compare event lists in order. PatchDriverTestPeer reaches the driver
 * behind the patcher, to read its state or to set it by hand before a call. Several tests run
 * threads against the patcher; whatever such a thread touches has to stay alive until it has
 * ended, which joining, Cancel with kFlagWait or the patcher's destructor brings about.
 */
#include "patcher/core/patcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "platform/window.h"
#include "tests/patcher/core/worker_body.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::RecordingPatcher;
using testing_support::StartWorkerBody;
using testing_support::TempDir;
using testing_support::WorkerBody;

TEST(PatcherTest, NotifyFileDeliversTheNameAfterTheLastSeparator) {
    struct Case {
        const char* path;
        int activity;
        std::vector<std::string> events;
    };
    // Both kinds of slash separate, and the last of either wins: mixed\dir/c.txt gives c.txt.
    // Activities 0, 1 and 3 bring a second event after the status, while 4 and 5 bring the status
    // alone. A path ending in a separator gives an empty name, and a null path gets no second
    // event even with activity 0.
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
    // A writable array, so that cutting the path in place would show in the comparison.
    char path[] = "C:\\game\\a.bin";
    patcher.NotifyFile(path, 0);
    EXPECT_STREQ("C:\\game\\a.bin", path);
}

TEST(PatcherTest, FirstDataIsDeliveredOnceAcrossThreads) {
    RecordingPatcher patcher;
    std::vector<std::thread> threads;
    // Eight threads make 800 calls in all; each must return true, including the 799 that deliver
    // nothing.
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

TEST(PatcherTest, DeletingThePatcherWaitsForASelfCopy) {
    struct Copy {
        Patcher* patcher;
        std::atomic<bool> finished{false};
    };
    auto* patcher = new RecordingPatcher;
    Copy copy{patcher};
    ASSERT_TRUE(PatchDriverTestPeer(DriverOf(*patcher))
                    .copyThread.Start(
                        [](void* argument) -> uint32_t {
                            auto* job = static_cast<Copy*>(argument);
                            // The pause makes it likely that delete is already under way when the
                            // job logs through the patcher. Without a wait in the destructor,
                            // finished would still be false at the check, and the thread would go
                            // on using a dead patcher.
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
    // Declared before inside_, which is built from its path. Members are destroyed in reverse, so
    // inside_ goes first and the directory after it.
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
    // Near misses: 15 is one past the last number, .tmp is not among the endings, the third name
    // lacks the tilde and the last goes on after .gz.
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
    // Two separate flags go up, the patcher's own and the driver's abort; SetCancelled(false) is
    // checked below to lower the first.
    EXPECT_TRUE(patcher.Cancel(0));
    EXPECT_TRUE(patcher.IsCancelled());
    EXPECT_TRUE(PatchDriverTestPeer(DriverOf(patcher)).abort.load());
    EXPECT_EQ(std::vector<std::string>{"OnStop()"}, patcher.Events());
    EXPECT_TRUE(patcher.SetCancelled(false));
    EXPECT_FALSE(patcher.IsCancelled());
}

TEST(PatcherTest, CancelWithWaitDispatchesMessagesUntilTheWorkerEnds) {
    constexpr uint32_t kMessageFromWorker = platform::kMessageUser + 1;
    std::atomic<int> dispatched{0};
    const platform::WindowHandle window = platform::CreateWindow(
        [&](platform::WindowHandle, uint32_t message, uintptr_t, intptr_t) -> intptr_t {
            if (message == kMessageFromWorker) {
                dispatched.fetch_add(1);
            }
            return 0;
        });
    // Declared before the patcher so that it is destroyed after it: the worker runs this body, and
    // the body refers to the patcher, the window and the counter.
    WorkerBody work;
    RecordingPatcher patcher;
    work.body = [&] {
        // The worker only ends once the cancelling thread has dispatched its message.
        while (!PatchDriverTestPeer(DriverOf(patcher)).abort.load()) {
            platform::Sleep(1);
        }
        platform::PostMessage(window, kMessageFromWorker, 0, 0);
        while (dispatched.load() == 0) {
            platform::Sleep(1);
        }
    };
    ASSERT_TRUE(StartWorkerBody(DriverOf(patcher), &work));
    // Cancel raises abort, which releases the worker's first loop, and must then handle messages
    // on this thread while it waits. If it only blocked, the worker would wait for the dispatch
    // and Cancel for the worker, without end.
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
        EXPECT_EQ(nullptr, PatchDriverTestPeer(DriverOf(patcher)).manifestDocument.get());
    }
}

TEST(PatcherTest, InitializeWithLoginHonoursTheLengths) {
    struct Case {
        const char* user;
        const char* password;
        int userLength, passwordLength;
        const char *expectedUser, *expectedPassword;
    };
    // A positive length cuts the text, so 6 turns player123 into player. With 0 or -1 the whole
    // string is taken, and 64, which is past the end of pl, stops at its end.
    const Case cases[] = {
        {"player123", "secret!!", 6, 6, "player", "secret"},
        {"player", "secret", 0, -1, "player", "secret"},
        {"pl", "se", 64, 64, "pl", "se"},
    };
    for (const Case& c : cases) {
        RecordingPatcher patcher;
        PatchDriver* driver = DriverOf(patcher);
        PatchDriverTestPeer(driver).retrievalRunning = true;  // keeps the worker from starting
        EXPECT_TRUE(patcher.InitializeWithLogin("host", 1, "/m.xml.gz", c.user, c.password, 0,
                                                c.userLength, c.passwordLength));
        EXPECT_EQ(c.expectedUser, PatchDriverTestPeer(driver).userName.value_or("<none>"));
        EXPECT_EQ(c.expectedPassword, PatchDriverTestPeer(driver).password.value_or("<none>"));
        // Raised by hand with no worker behind it to lower it, so it is lowered here before the
        // patcher is destroyed.
        PatchDriverTestPeer(driver).retrievalRunning = false;
    }
}

TEST(PatcherTest, ForwardsToTheDriversFields) {
    RecordingPatcher patcher;
    PatchDriver* driver = DriverOf(patcher);
    // Four different values, so that outputs written in the wrong order would show.
    PatchDriverTestPeer(driver).bytesDownloaded = 10;
    PatchDriverTestPeer(driver).bytesToDownload = 20;
    PatchDriverTestPeer(driver).bytesDecompressed = 30;
    PatchDriverTestPeer(driver).bytesToDecompress = 40;
    uint32_t totals[4] = {};
    EXPECT_TRUE(patcher.GetTransferTotals(&totals[0], &totals[1], &totals[2], &totals[3]));
    EXPECT_EQ(10u, totals[0]);
    EXPECT_EQ(20u, totals[1]);
    EXPECT_EQ(30u, totals[2]);
    EXPECT_EQ(40u, totals[3]);
    EXPECT_TRUE(PatchDriverTestPeer(driver).autoScan);
    EXPECT_TRUE(patcher.SetAutoScan(false));
    EXPECT_FALSE(PatchDriverTestPeer(driver).autoScan);
    EXPECT_EQ(-1, patcher.GetConnectionType());
    EXPECT_EQ(nullptr, patcher.GetServerHost());
    EXPECT_NE(nullptr, patcher.GetTransferEstimator());
    EXPECT_EQ(platform::GetCurrentDirectory(), patcher.GetStartDirectory());
}

}  // namespace
