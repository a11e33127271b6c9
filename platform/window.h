// Window handles and their message queue, without drawing: what the engine needs to notify the
// dialog thread and what the dialog thread needs to pump. PostMessage may be called from any
// thread. A window belongs to the thread that created it: only that thread's PeekMessage and
// GetMessage take the window's messages and timers, and a message posted to no window goes to
// the posting thread, so a thread without windows (the worker) finds nothing of the dialog's.
// How a window is drawn is the renderer's business, outside this file.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

using WindowHandle = uintptr_t;  // 0 is no window
constexpr WindowHandle kNoWindow = 0;

constexpr uint32_t kMessageNull = 0x0000;
constexpr uint32_t kMessageDestroy = 0x0002;
constexpr uint32_t kMessageClose = 0x0010;
constexpr uint32_t kMessageQuit = 0x0012;
constexpr uint32_t kMessageKeyDown = 0x0100;
constexpr uint32_t kMessageChar = 0x0102;
constexpr uint32_t kMessageCommand = 0x0111;
constexpr uint32_t kMessageTimer = 0x0113;
constexpr uint32_t kMessageUser = 0x0400;

struct Message {
    WindowHandle window = kNoWindow;
    uint32_t message = kMessageNull;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

// Answers what the message's sender expects; 0 when nothing in particular.
using WindowProcedure = std::function<intptr_t(WindowHandle, uint32_t, uintptr_t, intptr_t)>;

WindowHandle CreateWindow(WindowProcedure procedure);
// Removes the window; messages still queued for it are dropped. Delivers kMessageDestroy first.
bool DestroyWindow(WindowHandle window);
bool IsWindow(WindowHandle window);

// Queues a message for the window's thread (or, with kNoWindow, for the calling thread itself).
// False for a window that does not exist.
bool PostMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);
void PostQuitMessage(int exitCode);
// Takes the calling thread's next message, posted messages first and due timers after them, if
// there is one. A quit message is delivered after everything posted before it.
bool PeekMessage(Message* message, bool remove);
// Waits up to timeoutMillis for a message (-1: forever) and takes it; false on a quit message or
// time-out (with message->message telling which).
bool GetMessage(Message* message, int timeoutMillis = -1);
// Keyboard translation: key-down messages of character keys (wParam a printable ASCII code, or
// Enter '\r', Backspace, Tab, Escape) get a kMessageChar with the same code queued next.
bool TranslateMessage(const Message& message);
// Calls the window's procedure; 0 for a message without a live window.
intptr_t DispatchMessage(const Message& message);
// The pump of every wait loop: takes at most limit of the calling thread's messages, translating
// and dispatching each. Answers how many it took.
int DispatchPending(int limit);
// Calls the window's procedure at once, on this thread.
intptr_t SendMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// A timer posts kMessageTimer with wParam = id every interval while the window lives; setting an
// existing id restarts it. Timers fire only while someone pumps.
bool SetTimer(WindowHandle window, uintptr_t id, uint32_t intervalMillis);
bool KillTimer(WindowHandle window, uintptr_t id);

}  // namespace platform
