// Threads with priorities and exit codes, sleeping and clocks. A Thread object is started,
// polled and joined by the thread that owns it; the body runs on the new thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>

#include "platform/mutex.h"

namespace platform {

constexpr int kThreadPriorityNormal = 0;
constexpr int kThreadPriorityHighest = 2;
// What ExitCode answers while the thread runs.
constexpr uint32_t kStillActive = 259;

class Thread {
  public:
    Thread() = default;
    ~Thread();  // joins a thread that is still running
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Best effort: a priority the host refuses is not an error. May be set before Start.
    void SetPriority(int priority);
    int GetPriority() const { return priority_; }
    // False when a thread is already running or cannot be created.
    bool Start(std::function<uint32_t()> body);
    bool IsStarted() const { return started_; }
    // True once the body has returned.
    bool IsFinished() const { return finished_.load(std::memory_order_acquire); }
    // Waits at most timeoutMillis (-1: forever); true when the body has returned.
    bool Wait(int timeoutMillis);
    // Waits for the body and releases the thread; the exit code stays readable.
    void Join();
    // The body's result, or kStillActive while it runs.
    uint32_t ExitCode() const;

  private:
    static void* Entry(void* self);
    void ApplyPriority();

    pthread_t handle_{};
    bool started_ = false;
    bool joinable_ = false;  // a started thread not yet joined
    int priority_ = kThreadPriorityNormal;
    std::function<uint32_t()> body_;
    std::atomic<bool> finished_{false};
    std::atomic<uint32_t> exitCode_{kStillActive};

    Mutex lock_;                          // pairs with finishedSignal_
    int threadId_ GUARDED_BY(lock_) = 0;  // kernel id of the running thread, 0 before it runs
    CondVar finishedSignal_;
};

// A thread kept for a run of short jobs, one at a time, so that a caller starting many of them
// in turn does not create a thread for each. Start claims it for one body and Join waits for
// that body and frees it again; any thread may try to claim it, and a claim fails while a body
// is running (the caller then uses a Thread of its own). The thread itself is created at the
// first Start and ends when the object goes.
class JobThread {
  public:
    JobThread() = default;
    ~JobThread();  // waits for a running body, then ends the thread
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    // False when a body is running or waits to be joined, or the thread cannot be created. The
    // body runs at priority (best effort, as Thread::SetPriority).
    bool Start(std::function<void()> body, int priority);
    // Waits for the body of the last successful Start and frees the thread for the next one.
    void Join();

  private:
    void Loop();

    Thread thread_;
    Mutex lock_;
    CondVar changed_;
    std::function<void()> body_ GUARDED_BY(lock_);  // handed over, not yet taken by the thread
    bool claimed_ GUARDED_BY(lock_) = false;        // started, not yet joined
    bool running_ GUARDED_BY(lock_) = false;        // handed over, not yet returned
    bool stop_ GUARDED_BY(lock_) = false;
    int priority_ GUARDED_BY(lock_) = kThreadPriorityNormal;
};

// Lets one thread sleep until another changes something it watches, instead of polling. A
// change is a step (every waiter wakes) or progress (only a waiter that asked for progress
// wakes), so a waiter that needs only the next step sleeps through every chunk of data. Any
// thread may notify and wait.
class ChangeSignal {
  public:
    struct Mark {
        uint64_t steps = 0;
        uint64_t progress = 0;
    };
    void NotifyStep();
    void NotifyProgress();
    // What has been notified so far; take it before looking at the watched values, so that a
    // change made after the look ends the next wait at once.
    Mark Now() const;
    // Waits at most timeoutMillis for a step after mark (with wantProgress, progress too). True
    // when such a change came.
    bool WaitForChange(Mark mark, uint32_t timeoutMillis, bool wantProgress = false);

  private:
    mutable Mutex lock_;
    CondVar changed_;
    uint64_t steps_ GUARDED_BY(lock_) = 0;
    uint64_t progress_ GUARDED_BY(lock_) = 0;
    int waiters_ GUARDED_BY(lock_) = 0;
    int progressWaiters_ GUARDED_BY(lock_) = 0;
};

void Sleep(uint32_t milliseconds);
// Milliseconds of a steady clock; wraps like a 32-bit tick count.
uint32_t GetTickCount();
// Calendar time, seconds since the epoch.
int64_t GetTime();
// Calendar conversions (thread-safe forms of localtime, gmtime and mktime, and mktime's UTC
// twin). MakeUniversalTime reads the fields as UTC, normalising ones out of range as mktime
// does; it looks at no time zone.
bool LocalTime(int64_t seconds, std::tm* out);
bool UniversalTime(int64_t seconds, std::tm* out);
int64_t MakeTime(std::tm* local);
int64_t MakeUniversalTime(std::tm* universal);

}  // namespace platform
