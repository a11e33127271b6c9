#include "platform/window.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
    WindowHandle window;
    uintptr_t id;
    Clock::duration interval;
    Clock::time_point due;
};

// One queue for the process: the dialog thread pumps it, any thread posts to it.
struct MessageQueue {
    std::mutex mutex;  // guards everything below
    std::condition_variable posted;
    std::map<WindowHandle, std::shared_ptr<WindowProcedure>> windows;
    WindowHandle nextWindow = 1;
    std::deque<Message> messages;
    std::vector<Timer> timers;
};

MessageQueue& Queue() {
    static MessageQueue queue;
    return queue;
}

std::shared_ptr<WindowProcedure> FindProcedure(WindowHandle window) {
    MessageQueue& queue = Queue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    auto found = queue.windows.find(window);
    return found == queue.windows.end() ? nullptr : found->second;
}

// Takes the next posted message, or else the timer that fell due first. Caller holds the lock.
bool TakeLocked(MessageQueue& queue, Message* message, bool remove) {
    if (!queue.messages.empty()) {
        *message = queue.messages.front();
        if (remove)
            queue.messages.pop_front();
        return true;
    }
    Clock::time_point now = Clock::now();
    Timer* earliest = nullptr;
    for (Timer& timer : queue.timers) {
        if (timer.due <= now && (!earliest || timer.due < earliest->due))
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

Clock::time_point NextTimerLocked(const MessageQueue& queue, Clock::time_point limit) {
    for (const Timer& timer : queue.timers) {
        if (timer.due < limit)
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
    std::lock_guard<std::mutex> lock(queue.mutex);
    WindowHandle window = queue.nextWindow++;
    queue.windows[window] = std::make_shared<WindowProcedure>(std::move(procedure));
    return window;
}

bool DestroyWindow(WindowHandle window) {
    if (!IsWindow(window))
        return false;
    SendMessage(window, kMessageDestroy, 0, 0);
    MessageQueue& queue = Queue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.windows.erase(window);
    std::erase_if(queue.messages, [&](const Message& m) { return m.window == window; });
    std::erase_if(queue.timers, [&](const Timer& t) { return t.window == window; });
    return true;
}

bool IsWindow(WindowHandle window) {
    return FindProcedure(window) != nullptr;
}

bool PostMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    MessageQueue& queue = Queue();
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (window != kNoWindow && !queue.windows.count(window))
            return false;
        queue.messages.push_back(Message{window, message, wParam, lParam});
    }
    queue.posted.notify_all();
    return true;
}

void PostQuitMessage(int exitCode) {
    PostMessage(kNoWindow, kMessageQuit, static_cast<uintptr_t>(exitCode), 0);
}

bool PeekMessage(Message* message, bool remove) {
    MessageQueue& queue = Queue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    return TakeLocked(queue, message, remove);
}

bool GetMessage(Message* message, int timeoutMillis) {
    MessageQueue& queue = Queue();
    Clock::time_point deadline = timeoutMillis < 0
                                     ? Clock::time_point::max()
                                     : Clock::now() + std::chrono::milliseconds(timeoutMillis);
    std::unique_lock<std::mutex> lock(queue.mutex);
    for (;;) {
        if (TakeLocked(queue, message, true))
            return message->message != kMessageQuit;
        Clock::time_point now = Clock::now();
        if (now >= deadline)
            break;
        Clock::time_point wake = NextTimerLocked(queue, deadline);
        if (wake == Clock::time_point::max()) {
            queue.posted.wait(lock);
        } else {
            queue.posted.wait_until(lock, wake);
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
        std::lock_guard<std::mutex> lock(queue.mutex);
        // The character comes next, before anything posted after the key.
        queue.messages.push_front(Message{message.window, kMessageChar, message.wParam, 0});
    }
    queue.posted.notify_all();
    return true;
}

intptr_t DispatchMessage(const Message& message) {
    return SendMessage(message.window, message.message, message.wParam, message.lParam);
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
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (window != kNoWindow && !queue.windows.count(window))
            return false;
        Clock::duration interval = std::chrono::milliseconds(intervalMillis);
        Timer timer{window, id, interval, Clock::now() + interval};
        std::erase_if(queue.timers,
                      [&](const Timer& t) { return t.window == window && t.id == id; });
        queue.timers.push_back(timer);
    }
    // A thread waiting in GetMessage recomputes when to wake.
    queue.posted.notify_all();
    return true;
}

bool KillTimer(WindowHandle window, uintptr_t id) {
    MessageQueue& queue = Queue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    return std::erase_if(queue.timers,
                         [&](const Timer& t) { return t.window == window && t.id == id; }) > 0;
}

}  // namespace platform
