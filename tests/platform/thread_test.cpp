/*
 * Checks the thread wrapper, the reusable job thread, the change signal and the clock functions.
 * Bodies are held running by an atomic flag they poll, so the test decides when they end and can
 * look at the state before and after. Flags and counters are declared before the thread objects
 * that use them, so they outlive the bodies. Time limits leave wide margins for a busy machine.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace {

// Follows one thread object through its states: not started, running, finished, joined and started
// again.
TEST(PlatformThreadTest, ExitCodeIsStillActiveUntilTheBodyReturns) {
    std::atomic<bool> release{false};
    platform::Thread thread;
    EXPECT_FALSE(thread.IsStarted());
    ASSERT_TRUE(thread.Start([&] {
        while (!release.load())
            platform::Sleep(1);
        return 42u;
    }));
    EXPECT_TRUE(thread.IsStarted());
    EXPECT_EQ(platform::kStillActive, thread.ExitCode());
    // A wait that runs out returns false and changes nothing; the body is still held by the flag.
    EXPECT_FALSE(thread.Wait(20));
    EXPECT_FALSE(thread.IsFinished());
    EXPECT_FALSE(thread.Start([] { return 0u; }));  // still running

    release.store(true);
    // -1 waits without a time limit.
    EXPECT_TRUE(thread.Wait(-1));
    EXPECT_TRUE(thread.IsFinished());
    EXPECT_EQ(42u, thread.ExitCode());
    thread.Join();
    // Joining does not lose the result: the exit code can still be read, and a further wait
    // succeeds at once.
    EXPECT_EQ(42u, thread.ExitCode());
    EXPECT_TRUE(thread.Wait(0));

    // A finished thread object can run another body.
    ASSERT_TRUE(thread.Start([] { return 7u; }));
    thread.Join();
    EXPECT_EQ(7u, thread.ExitCode());
}

TEST(PlatformThreadTest, PriorityIsBestEffort) {
    platform::Thread thread;
    // A priority set before the start is remembered and can be read back. The second one is set
    // while the body runs; the system may not grant it, so just the undisturbed run of the body is
    // checked.
    thread.SetPriority(platform::kThreadPriorityHighest);
    EXPECT_EQ(platform::kThreadPriorityHighest, thread.GetPriority());
    std::atomic<bool> release{false};
    ASSERT_TRUE(thread.Start([&] {
        while (!release.load())
            platform::Sleep(1);
        return 1u;
    }));
    thread.SetPriority(platform::kThreadPriorityNormal);
    release.store(true);
    EXPECT_TRUE(thread.Wait(10000));
    EXPECT_EQ(1u, thread.ExitCode());
}

TEST(PlatformThreadTest, DestructorJoinsARunningThread) {
    std::atomic<bool> ran{false};
    {
        // The inner block destroys the object while its body still sleeps. If the destructor did
        // not wait, the flag would most likely be false when it is checked after the block.
        platform::Thread thread;
        thread.Start([&] {
            platform::Sleep(20);
            ran.store(true);
            return 0u;
        });
    }
    EXPECT_TRUE(ran.load());
}

// Bodies started in turn share one thread; a claim while a body runs fails until it is joined,
// and the destructor waits for a body still running.
TEST(JobThreadTest, RunsBodiesInTurnOnOneThreadAndRefusesASecondClaim) {
    std::thread::id first;
    std::atomic<int> ran{0};
    {
        platform::JobThread runner;
        for (int i = 0; i < 3; ++i) {
            std::thread::id here;
            // The priority goes 0, 2, 0 over the three rounds, so a change of priority must not
            // lead to a new thread. The id is written by the body and read after Join, which
            // orders the two.
            ASSERT_TRUE(runner.Start([&] { here = std::this_thread::get_id(); }, i % 2 * 2));
            runner.Join();
            if (i == 0)
                first = here;
            EXPECT_EQ(here, first);
            EXPECT_NE(here, std::this_thread::get_id());
        }
        std::atomic<bool> release{false};
        ASSERT_TRUE(runner.Start(
            [&] {
                while (!release.load())
                    platform::Sleep(1);
                ran.fetch_add(1);
            },
            platform::kThreadPriorityNormal));
        // The first body is still held by the flag, so the claim is refused. A refused body must
        // not run later either: it would add 10 to the counter.
        EXPECT_FALSE(runner.Start([&] { ran.fetch_add(10); }, platform::kThreadPriorityNormal));
        release.store(true);
        runner.Join();
        // No Join follows; the end of the block destroys the runner while this body sleeps. The
        // total of 2 is one from the released body and one from this one.
        ASSERT_TRUE(runner.Start(
            [&] {
                platform::Sleep(20);
                ran.fetch_add(1);
            },
            platform::kThreadPriorityNormal));
    }
    EXPECT_EQ(ran.load(), 2);
}

TEST(ChangeSignalTest, AChangeAfterTheMarkEndsTheWaitAtOnce) {
    struct Case {
        const char* name;
        bool step;  // else progress
        bool wantProgress;
        bool woken;
    } cases[] = {
        {"step", true, false, true},
        {"progress, wanted", false, true, true},
        {"progress, not wanted", false, false, false},
    };
    for (const Case& c : cases) {
        platform::ChangeSignal signal;
        // The mark must be taken before the notification, since the wait compares against it. That
        // closes the gap between looking at the state and starting to wait.
        const platform::ChangeSignal::Mark mark = signal.Now();
        // Notified before the wait begins: the mark still tells that something changed.
        c.step ? signal.NotifyStep() : signal.NotifyProgress();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.woken, signal.WaitForChange(mark, 200, c.wantProgress)) << c.name;
        const auto waited = std::chrono::steady_clock::now() - start;
        // Checks both directions: a wake must come in under 150 ms, and progress that is not
        // wanted must let the wait run its 200 ms.
        EXPECT_EQ(c.woken, waited < std::chrono::milliseconds(150)) << c.name;
    }
}

TEST(ChangeSignalTest, ANotifyFromAnotherThreadWakesTheWaiter) {
    platform::ChangeSignal signal;
    // Taken before the notifier starts, so its step counts even if it came before the wait.
    const platform::ChangeSignal::Mark mark = signal.Now();
    std::thread notifier([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        signal.NotifyStep();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(signal.WaitForChange(mark, 5000));
    // Two seconds is far below the limit of five, so a wait that ended by timeout would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    notifier.join();
}

TEST(PlatformThreadTest, TickCountAdvancesWithSleep) {
    uint32_t start = platform::GetTickCount();
    platform::Sleep(30);
    // Started at 0xFFFFFFF0 and read again at 0x0000000E, the difference is still 30.
    uint32_t elapsed = platform::GetTickCount() - start;  // unsigned, so a wrap does not matter
    EXPECT_GE(elapsed, 30u);
    EXPECT_LT(elapsed, 5000u);
}

TEST(PlatformThreadTest, CalendarConversionsRoundTrip) {
    std::tm utc{};
    ASSERT_TRUE(platform::UniversalTime(951782400, &utc));  // 2000-02-29 00:00:00 UTC
    // std::tm counts years from 1900 and months from 0, so 100 is the year 2000 and 1 is February.
    EXPECT_EQ(100, utc.tm_year);
    EXPECT_EQ(1, utc.tm_mon);
    EXPECT_EQ(29, utc.tm_mday);
    EXPECT_EQ(0, utc.tm_hour);

    int64_t now = platform::GetTime();
    // The two clocks are read one after the other, so a second may pass between them.
    EXPECT_LE(std::abs(now - static_cast<int64_t>(std::time(nullptr))), 2);
    std::tm local{};
    ASSERT_TRUE(platform::LocalTime(now, &local));
    EXPECT_EQ(now, platform::MakeTime(&local));
}

}  // namespace
