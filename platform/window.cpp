#include "platform/window.h"

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
    WindowHandle window;
    uintptr_t id;
    Clock::duration interval;
    Clock::time_point due;
    std::thread::id thread;  // the thread whose pump delivers it
};

struct WindowEntry {
    std::shared_ptr<WindowProcedure> procedure;
    std::thread::id owner;  // the creating thread, which alone takes the window's messages
};

struct QueuedMessage {
    Message message;
    std::thread::id thread;
};

// One store for the process; any thread posts to it, and each thread's Peek and Get take only
// the messages of that thread: those of its windows and those it posted to no window.
struct MessageQueue {
    Mutex mutex;
    CondVar posted;
    std::map<WindowHandle, WindowEntry> windows GUARDED_BY(mutex);
    WindowHandle nextWindow GUARDED_BY(mutex) = 1;
    std::deque<QueuedMessage> messages GUARDED_BY(mutex);
    std::vector<Timer> timers GUARDED_BY(mutex);
};

MessageQueue& Queue() {
    static MessageQueue queue;
    return queue;
}

std::shared_ptr<WindowProcedure> FindProcedure(WindowHandle window) {
    MessageQueue& queue = Queue();
    MutexLock lock(queue.mutex);
    auto found = queue.windows.find(window);
    return found == queue.windows.end() ? nullptr : found->second.procedure;
}

// The thread whose pump takes messages for the window: its owner, or for no window the
// calling thread. Caller holds the lock; false for a window that does not exist.
bool TargetThreadLocked(const MessageQueue& queue, WindowHandle window, std::thread::id* thread)
    REQUIRES(queue.mutex) {
    if (window == kNoWindow) {
        *thread = std::this_thread::get_id();
        return true;
    }
    auto found = queue.windows.find(window);
    if (found == queue.windows.end())
        return false;
    *thread = found->second.owner;
    return true;
}

// Takes the calling thread's next posted message, or else its timer that fell due first.
// Caller holds the lock.
bool TakeLocked(MessageQueue& queue, Message* message, bool remove) REQUIRES(queue.mutex) {
    const std::thread::id self = std::this_thread::get_id();
    for (auto queued = queue.messages.begin(); queued != queue.messages.end(); ++queued) {
        if (queued->thread != self)
            continue;
        *message = queued->message;
        if (remove)
            queue.messages.erase(queued);
        return true;
    }
    Clock::time_point now = Clock::now();
    Timer* earliest = nullptr;
    for (Timer& timer : queue.timers) {
        if (timer.thread == self && timer.due <= now && (!earliest || timer.due < earliest->due))
            earliest = &timer;
    }
    if (!earliest)
        return false;
    *message = Message{earliest->window, kMessageTimer, earliest->id, 0};
    // Timer messages do not pile up: one is delivered however many intervals went by.
    if (remove)
        earliest->due = now + earliest->interval;
    return true;
}

Clock::time_point NextTimerLocked(const MessageQueue& queue, Clock::time_point limit)
    REQUIRES(queue.mutex) {
    const std::thread::id self = std::this_thread::get_id();
    for (const Timer& timer : queue.timers) {
        if (timer.thread == self && timer.due < limit)
            limit = timer.due;
    }
    return limit;
}

bool IsCharacterKey(uintptr_t key) {
    return (key >= 0x20 && key < 0x7f) || key == '\r' || key == '\b' || key == '\t' || key == 0x1b;
}

}  // namespace

WindowHandle CreateWindow(WindowProcedure procedure) {
    MessageQueue& queue = Queue();
    MutexLock lock(queue.mutex);
    WindowHandle window = queue.nextWindow++;
    queue.windows[window] = WindowEntry{std::make_shared<WindowProcedure>(std::move(procedure)),
                                        std::this_thread::get_id()};
    return window;
}

bool DestroyWindow(WindowHandle window) {
    if (!IsWindow(window))
        return false;
    SendMessage(window, kMessageDestroy, 0, 0);
    MessageQueue& queue = Queue();
    MutexLock lock(queue.mutex);
    queue.windows.erase(window);
    std::erase_if(queue.messages,
                  [&](const QueuedMessage& queued) { return queued.message.window == window; });
    std::erase_if(queue.timers, [&](const Timer& t) { return t.window == window; });
    return true;
}

bool IsWindow(WindowHandle window) {
    return FindProcedure(window) != nullptr;
}

bool PostMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    MessageQueue& queue = Queue();
    {
        MutexLock lock(queue.mutex);
        std::thread::id thread;
        if (!TargetThreadLocked(queue, window, &thread))
            return false;
        queue.messages.push_back(QueuedMessage{Message{window, message, wParam, lParam}, thread});
    }
    queue.posted.NotifyAll();
    return true;
}

void PostQuitMessage(int exitCode) {
    PostMessage(kNoWindow, kMessageQuit, static_cast<uintptr_t>(exitCode), 0);
}

bool PeekMessage(Message* message, bool remove) {
    MessageQueue& queue = Queue();
    MutexLock lock(queue.mutex);
    return TakeLocked(queue, message, remove);
}

bool GetMessage(Message* message, int timeoutMillis) {
    MessageQueue& queue = Queue();
    Clock::time_point deadline = timeoutMillis < 0
                                     ? Clock::time_point::max()
                                     : Clock::now() + std::chrono::milliseconds(timeoutMillis);
    MutexLock lock(queue.mutex);
    for (;;) {
        if (TakeLocked(queue, message, true))
            return message->message != kMessageQuit;
        Clock::time_point now = Clock::now();
        if (now >= deadline)
            break;
        Clock::time_point wake = NextTimerLocked(queue, deadline);
        if (wake == Clock::time_point::max()) {
            queue.posted.Wait(lock);
        } else {
            queue.posted.WaitUntil(lock, wake);
        }
    }
    *message = Message{};
    return false;
}

bool TranslateMessage(const Message& message) {
    if (message.message != kMessageKeyDown || !IsCharacterKey(message.wParam))
        return false;
    MessageQueue& queue = Queue();
    {
        MutexLock lock(queue.mutex);
        // The character comes next, before anything posted after the key.
        queue.messages.push_front(QueuedMessage{
            Message{message.window, kMessageChar, message.wParam, 0}, std::this_thread::get_id()});
    }
    queue.posted.NotifyAll();
    return true;
}

intptr_t DispatchMessage(const Message& message) {
    return SendMessage(message.window, message.message, message.wParam, message.lParam);
}

int DispatchPending(int limit) {
    int taken = 0;
    Message message;
    while (taken < limit && PeekMessage(&message, true)) {
        TranslateMessage(message);
        DispatchMessage(message);
        ++taken;
    }
    return taken;
}

intptr_t SendMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    // Called outside the lock: a procedure may post, send, create or destroy windows.
    std::shared_ptr<WindowProcedure> procedure = FindProcedure(window);
    if (!procedure || !*procedure)
        return 0;
    return (*procedure)(window, message, wParam, lParam);
}

bool SetTimer(WindowHandle window, uintptr_t id, uint32_t intervalMillis) {
    MessageQueue& queue = Queue();
    {
        MutexLock lock(queue.mutex);
        std::thread::id thread;
        if (!TargetThreadLocked(queue, window, &thread))
            return false;
        Clock::duration interval = std::chrono::milliseconds(intervalMillis);
        Timer timer{window, id, interval, Clock::now() + interval, thread};
        std::erase_if(queue.timers,
                      [&](const Timer& t) { return t.window == window && t.id == id; });
        queue.timers.push_back(timer);
    }
    // A thread waiting in GetMessage recomputes when to wake.
    queue.posted.NotifyAll();
    return true;
}

bool KillTimer(WindowHandle window, uintptr_t id) {
    MessageQueue& queue = Queue();
    MutexLock lock(queue.mutex);
    return std::erase_if(queue.timers,
                         [&](const Timer& t) { return t.window == window && t.id == id; }) > 0;
}

}  // namespace platform
