/*
 * Checks the message queue, windows and timers that the dialogs are pumped with. Messages are
 * posted to a window, taken out with PeekMessage or GetMessage and handed by DispatchMessage to
 * the window's procedure, which in the fixture records them; SendMessage calls the procedure
 * directly. Tests therefore look either at the message taken out or at the recorded list. Each
 * thread takes what belongs to its own windows, so the fixture's window must be pumped from the
 * thread that created it.
 */
#include "platform/window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace platform {
namespace {

constexpr uint32_t kMessageUpdate = kMessageUser + 1;

// The queue belongs to the process; each test starts with it empty.
class WindowTest : public ::testing::Test {
  protected:
    // Messages left by an earlier test are removed before the new window exists, so the tests can
    // count exactly what arrives.
    void SetUp() override {
        Message ignored;
        while (PeekMessage(&ignored, true)) {
        }
        // Returning twice wParam lets a test see that a result came from this procedure. The
        // procedure holds a pointer to the fixture, so the window must not outlive it; TearDown
        // destroys it.
        window_ = CreateWindow(
            [this](WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
                received_.push_back(Message{window, message, wParam, lParam});
                return static_cast<intptr_t>(wParam * 2);
            });
    }
    void TearDown() override { DestroyWindow(window_); }

    // Pumps what is queued now, as the dialog loop does.
    void PumpPending() {
        // TranslateMessage comes before the dispatch because it may queue a character for the key,
        // which the same loop then picks up.
        Message message;
        while (PeekMessage(&message, true)) {
            TranslateMessage(message);
            DispatchMessage(message);
        }
    }

    WindowHandle window_ = kNoWindow;
    std::vector<Message> received_;
};

TEST_F(WindowTest, MessagesPostedFromOtherThreadsArriveInOrder) {
    std::thread poster([&] {
        for (uintptr_t i = 0; i < 100; ++i)
            ASSERT_TRUE(PostMessage(window_, kMessageUpdate, i, -1));
    });
    for (int i = 0; i < 100; ++i) {
        Message message;
        // Reading starts while the other thread may still be posting, so each message is waited
        // for. Dispatching is what puts it into the recorded list.
        ASSERT_TRUE(GetMessage(&message, 5000));
        DispatchMessage(message);
    }
    poster.join();
    ASSERT_EQ(received_.size(), 100u);
    for (uintptr_t i = 0; i < 100; ++i) {
        EXPECT_EQ(received_[i].window, window_);
        EXPECT_EQ(received_[i].message, kMessageUpdate);
        EXPECT_EQ(received_[i].wParam, i);
        EXPECT_EQ(received_[i].lParam, -1);
    }
}

TEST_F(WindowTest, EachThreadTakesOnlyItsOwnMessages) {
    // Posted before the other thread starts, so it is waiting in the queue the whole time that
    // thread finds nothing.
    PostMessage(window_, kMessageUpdate, 1, 0);
    WindowHandle ownWindow = kNoWindow;
    std::thread other([&] {
        Message message;
        // The main thread's window is not this thread's business.
        EXPECT_FALSE(PeekMessage(&message, true));
        EXPECT_FALSE(GetMessage(&message, 50));
        // Its own window and messages posted to no window are.
        WindowHandle own =
            CreateWindow([](WindowHandle, uint32_t, uintptr_t, intptr_t) { return intptr_t{0}; });
        // A message to no window goes to the thread that posts it, and both arrive in the order
        // posted. The timer is set before they are taken, yet its message comes after them.
        PostMessage(own, kMessageUpdate, 2, 0);
        PostMessage(kNoWindow, kMessageUpdate, 3, 0);
        ASSERT_TRUE(SetTimer(own, 9, 1));
        ASSERT_TRUE(PeekMessage(&message, true));
        EXPECT_EQ(message.wParam, 2u);
        ASSERT_TRUE(PeekMessage(&message, true));
        EXPECT_EQ(message.wParam, 3u);
        ASSERT_TRUE(GetMessage(&message, 1000));
        EXPECT_EQ(message.message, kMessageTimer);
        KillTimer(own, 9);
        PostMessage(own, kMessageUpdate, 4, 0);  // left for the main thread to ignore
        // Handed out so the window can be destroyed at the end; it is read after the join.
        ownWindow = own;
    });
    other.join();
    Message message;
    // The main thread finds its own message untouched and then nothing more: the 4 posted to the
    // other thread's window does not show up here.
    ASSERT_TRUE(PeekMessage(&message, true));
    EXPECT_EQ(message.window, window_);
    EXPECT_EQ(message.wParam, 1u);
    EXPECT_FALSE(PeekMessage(&message, true));
    DestroyWindow(ownWindow);
}

TEST_F(WindowTest, PeekLeavesTheMessageUnlessAskedToRemoveIt) {
    Message message;
    EXPECT_FALSE(PeekMessage(&message, true));
    PostMessage(window_, kMessageUpdate, 7, 0);
    // The message is looked at and left in place, so the next call returns it again and removes
    // it; the third finds nothing.
    ASSERT_TRUE(PeekMessage(&message, false));
    ASSERT_TRUE(PeekMessage(&message, true));
    EXPECT_EQ(message.wParam, 7u);
    EXPECT_FALSE(PeekMessage(&message, true));
}

TEST_F(WindowTest, GetMessageTimesOutOnAnEmptyQueue) {
    Message message;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(GetMessage(&message, 50));
    // False has two meanings: on a timeout the message is kMessageNull, for a quit it is
    // kMessageQuit. A loop must look at the message to tell them apart.
    EXPECT_EQ(message.message, kMessageNull);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST_F(WindowTest, GetMessageWakesForAMessagePostedWhileWaiting) {
    std::thread poster([&] {
        // The pause gives the main thread time to be inside its unlimited wait when the message is
        // posted.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        PostMessage(window_, kMessageUpdate, 1, 0);
    });
    Message message;
    EXPECT_TRUE(GetMessage(&message, -1));
    EXPECT_EQ(message.message, kMessageUpdate);
    poster.join();
}

TEST_F(WindowTest, QuitComesAfterWhatWasPostedBeforeIt) {
    PostMessage(window_, kMessageUpdate, 1, 0);
    PostQuitMessage(3);
    Message message;
    ASSERT_TRUE(GetMessage(&message, 1000));
    EXPECT_EQ(message.message, kMessageUpdate);
    // GetMessage answers false for the quit message, which ends a loop of the usual form; wParam
    // carries the exit code given to PostQuitMessage.
    EXPECT_FALSE(GetMessage(&message, 1000));
    EXPECT_EQ(message.message, kMessageQuit);
    EXPECT_EQ(message.wParam, 3u);
}

TEST_F(WindowTest, TimersFireWhilePumpedAndStopWhenKilled) {
    ASSERT_TRUE(SetTimer(window_, 42, 20));
    int ticks = 0;
    Message message;
    // The limit keeps the test from hanging if the timer does not fire. The id of the timer
    // arrives in wParam.
    while (ticks < 3 && GetMessage(&message, 2000)) {
        ASSERT_EQ(message.message, kMessageTimer);
        EXPECT_EQ(message.wParam, 42u);
        EXPECT_EQ(message.window, window_);
        ++ticks;
    }
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(KillTimer(window_, 42));
    // A second kill finds no timer and says so. The wait below is five intervals long, so a timer
    // still alive would show itself.
    EXPECT_FALSE(KillTimer(window_, 42));
    EXPECT_FALSE(GetMessage(&message, 100));
}

TEST_F(WindowTest, PostedMessagesComeBeforeDueTimers) {
    // Several intervals go by unpumped; the interval is long enough that the timer cannot fall
    // due again between the peeks below on a loaded machine.
    ASSERT_TRUE(SetTimer(window_, 1, 100));
    // 350 ms cover three full intervals of 100 ms, but no one pumps, so one timer message is due.
    // The message posted afterwards must still come first.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    PostMessage(window_, kMessageUpdate, 5, 0);
    Message message;
    ASSERT_TRUE(PeekMessage(&message, true));
    EXPECT_EQ(message.message, kMessageUpdate);
    ASSERT_TRUE(PeekMessage(&message, true));
    EXPECT_EQ(message.message, kMessageTimer);
    EXPECT_FALSE(PeekMessage(&message, true)) << "missed intervals give one timer message";
}

TEST_F(WindowTest, DispatchPendingTakesAtMostItsLimit) {
    for (uintptr_t i = 0; i < 7; ++i)
        PostMessage(window_, kMessageUpdate, i, 0);
    // The return value is the number handled: of seven messages the first call takes 5, the second
    // the remaining 2, the third none. A limit keeps a full queue from holding up the caller.
    EXPECT_EQ(DispatchPending(5), 5);
    EXPECT_EQ(received_.size(), 5u);
    EXPECT_EQ(DispatchPending(5), 2);
    EXPECT_EQ(DispatchPending(5), 0);
    ASSERT_EQ(received_.size(), 7u);
    EXPECT_EQ(received_.back().wParam, 6u);
}

TEST_F(WindowTest, DispatchAndSendCallTheProcedure) {
    // The result of the procedure comes straight back, 21 * 2, without the queue being pumped.
    EXPECT_EQ(SendMessage(window_, kMessageCommand, 21, 0), 42);
    EXPECT_EQ(DispatchMessage(Message{window_, kMessageClose, 4, 0}), 8);
    // Without a window there is no procedure to call; the result is 0 and nothing is recorded.
    EXPECT_EQ(DispatchMessage(Message{kNoWindow, kMessageClose, 4, 0}), 0);
    ASSERT_EQ(received_.size(), 2u);
    EXPECT_EQ(received_[0].message, kMessageCommand);
    EXPECT_EQ(received_[1].message, kMessageClose);
}

TEST_F(WindowTest, ProceduresMayPostSendAndDestroyWhileHandlingAMessage) {
    WindowHandle other =
        CreateWindow([&](WindowHandle self, uint32_t message, uintptr_t, intptr_t) {
            // DestroyWindow delivers kMessageDestroy to this same procedure while it is still
            // running. The check of the message keeps that nested call from posting, sending and
            // destroying again.
            if (message == kMessageCommand) {
                PostMessage(window_, kMessageUpdate, 1, 0);
                SendMessage(window_, kMessageUpdate, 2, 0);
                DestroyWindow(self);
            }
            return intptr_t{0};
        });
    PostMessage(other, kMessageCommand, 0, 0);
    PumpPending();
    EXPECT_FALSE(IsWindow(other));
    // The 2 is recorded first although the 1 was posted before it: sending calls the procedure at
    // once, while the posted message waits for the next round of the pump.
    ASSERT_EQ(received_.size(), 2u);
    EXPECT_EQ(received_[0].wParam, 2u) << "sent at once";
    EXPECT_EQ(received_[1].wParam, 1u) << "posted, then pumped";
}

TEST_F(WindowTest, TranslateQueuesACharacterRightAfterItsKey) {
    PostMessage(window_, kMessageKeyDown, 'y', 0);
    PostMessage(window_, kMessageUpdate, 0, 0);
    PostMessage(window_, kMessageKeyDown, 0x11, 0);  // a modifier key: no character
    PumpPending();
    std::vector<uint32_t> kinds;
    for (const Message& m : received_)
        kinds.push_back(m.message);
    // The update was queued before the character existed, yet the character comes out first:
    // translation puts it ahead of what is already waiting, so text keeps its place next to its
    // key.
    EXPECT_EQ(kinds, (std::vector<uint32_t>{kMessageKeyDown, kMessageChar, kMessageUpdate,
                                            kMessageKeyDown}));
    EXPECT_EQ(received_[1].wParam, uintptr_t{'y'});
}

TEST_F(WindowTest, DestroyDeliversDestroyAndDropsItsMessagesAndTimers) {
    PostMessage(window_, kMessageUpdate, 1, 0);
    SetTimer(window_, 9, 1);
    ASSERT_TRUE(DestroyWindow(window_));
    // The posted message is dropped, not delivered: the procedure sees the destroy message and
    // nothing else.
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0].message, kMessageDestroy);
    EXPECT_FALSE(IsWindow(window_));
    // From here on the handle is dead, and posting, setting a timer and destroying all report
    // failure. TearDown depends on this, since it destroys the window once more.
    EXPECT_FALSE(PostMessage(window_, kMessageUpdate, 1, 0));
    EXPECT_FALSE(SetTimer(window_, 9, 1));
    EXPECT_FALSE(DestroyWindow(window_));
    Message message;
    // The timer had an interval of 1 ms, so one that survived its window would have fired within
    // these 30 ms.
    EXPECT_FALSE(GetMessage(&message, 30));
}

}  // namespace
}  // namespace platform
