/*
 * Runs bodies on pthreads and reports their end through a flag, an exit code and a condition
 * variable; also wraps sleeping and the clocks. JobThread keeps one Thread alive and passes it
 * bodies through body_, with claimed_ and running_ tracking the handover from Start through Loop
 * to Join. ChangeSignal counts events instead of setting a flag, so a change made before the wait
 * begins is still seen.
 */
#include "platform/thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/error.h"

namespace platform {

namespace {

// Priorities map onto the nice value of the thread; raising it needs a privilege most players
// lack, and is then silently skipped.
void SetNice(int threadId, int priority) {
    // Priority 2 becomes nice -10 and -1 becomes 5; the clamp keeps large values within the nice
    // range.
    int nice = std::clamp(-5 * priority, -20, 19);
    setpriority(PRIO_PROCESS, static_cast<id_t>(threadId), nice);
}

}  // namespace

Thread::~Thread() {
    Join();
}

void Thread::SetPriority(int priority) {
    MutexLock guard(lock_);
    priority_ = priority;
    // An id of 0 would make setpriority act on the caller. Before the thread runs the value is
    // only stored, and ApplyPriority uses it later.
    if (threadId_ != 0)
        SetNice(threadId_, priority_);
}

bool Thread::Start(std::function<uint32_t()> body) {
    if (joinable_ && !IsFinished()) {
        SetLastError(EBUSY);
        return false;
    }
    Join();
    body_ = std::move(body);
    finished_.store(false, std::memory_order_relaxed);
    exitCode_.store(kStillActive, std::memory_order_relaxed);
    int error = pthread_create(&handle_, nullptr, &Thread::Entry, this);
    if (error != 0) {
        SetLastError(error);
        return false;
    }
    started_ = true;
    joinable_ = true;
    return true;
}

void* Thread::Entry(void* self) {
    auto* thread = static_cast<Thread*>(self);
    thread->ApplyPriority();
    uint32_t exitCode = thread->body_();
    // Under the lock, the end cannot slip between a waiter's check and its sleep. The id is
    // cleared so that a later SetPriority cannot hit another thread given the same id, and the
    // exit code is stored before the flag, so whoever sees the flag reads the result.
    MutexLock guard(thread->lock_);
    thread->threadId_ = 0;
    thread->exitCode_.store(exitCode, std::memory_order_release);
    thread->finished_.store(true, std::memory_order_release);
    thread->finishedSignal_.NotifyAll();
    return nullptr;
}

void Thread::ApplyPriority() {
    MutexLock guard(lock_);
    threadId_ = static_cast<int>(gettid());
    if (priority_ != kThreadPriorityNormal)
        SetNice(threadId_, priority_);
}

bool Thread::Wait(int timeoutMillis) {
    if (!joinable_)
        return IsFinished();
    MutexLock guard(lock_);
    if (timeoutMillis < 0) {
        while (!IsFinished())
            finishedSignal_.Wait(guard);
        return true;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    while (!IsFinished()) {
        if (!finishedSignal_.WaitUntil(guard, deadline))
            return IsFinished();
    }
    return true;
}

void Thread::Join() {
    if (!joinable_)
        return;
    pthread_join(handle_, nullptr);
    joinable_ = false;
    body_ = nullptr;
}

uint32_t Thread::ExitCode() const {
    return exitCode_.load(std::memory_order_acquire);
}

JobThread::~JobThread() {
    {
        MutexLock guard(lock_);
        while (running_) {
            changed_.Wait(guard);
        }
        // Set only once no body is running; the lock is then released before the join, because
        // Loop needs it to see the flag and return.
        stop_ = true;
    }
    changed_.NotifyAll();
    thread_.Join();
}

bool JobThread::Start(std::function<void()> body, int priority) {
    MutexLock guard(lock_);
    if (claimed_) {
        SetLastError(EBUSY);
        return false;
    }
    if (!thread_.IsStarted() && !thread_.Start([this] {
            Loop();
            return 0u;
        })) {
        return false;
    }
    if (priority != priority_) {
        thread_.SetPriority(priority);
        priority_ = priority;
    }
    body_ = std::move(body);
    claimed_ = true;
    running_ = true;
    guard.Unlock();
    changed_.NotifyAll();
    return true;
}

void JobThread::Join() {
    MutexLock guard(lock_);
    if (!claimed_)
        return;
    while (running_) {
        changed_.Wait(guard);
    }
    claimed_ = false;
}

void JobThread::Loop() {
    MutexLock guard(lock_);
    for (;;) {
        while (!stop_ && body_ == nullptr) {
            changed_.Wait(guard);
        }
        if (body_ == nullptr)
            return;
        std::function<void()> body = std::move(body_);
        // A moved-from std::function has no specified content, so it is emptied by hand; otherwise
        // the loop could take the same body twice.
        body_ = nullptr;
        guard.Unlock();
        body();
        // The body's captures are destroyed before running_ drops, so they are gone when Join
        // returns.
        body = nullptr;
        guard.Lock();
        running_ = false;
        changed_.NotifyAll();
    }
}

void ChangeSignal::NotifyStep() {
    MutexLock guard(lock_);
    ++steps_;
    if (waiters_ > 0)
        changed_.NotifyAll();
}

void ChangeSignal::NotifyProgress() {
    MutexLock guard(lock_);
    ++progress_;
    if (progressWaiters_ > 0)
        changed_.NotifyAll();
}

ChangeSignal::Mark ChangeSignal::Now() const {
    MutexLock guard(lock_);
    return Mark{steps_, progress_};
}

bool ChangeSignal::WaitForChange(Mark mark, uint32_t timeoutMillis, bool wantProgress) {
    MutexLock guard(lock_);
    auto changed = [&]() REQUIRES(lock_) {
        return steps_ != mark.steps || (wantProgress && progress_ != mark.progress);
    };
    ++waiters_;
    if (wantProgress)
        ++progressWaiters_;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    bool woken = true;
    while (!changed()) {
        if (!changed_.WaitUntil(guard, deadline)) {
            // The change may arrive just as the deadline passes, so the counts are read once more.
            woken = changed();
            break;
        }
    }
    --waiters_;
    if (wantProgress)
        --progressWaiters_;
    return woken;
}

void Sleep(uint32_t milliseconds) {
    struct timespec delay = {static_cast<time_t>(milliseconds / 1000),
                             static_cast<long>(milliseconds % 1000) * 1000000L};
    // An interrupted nanosleep writes the time left into delay, so the retry sleeps only for the
    // rest.
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

uint32_t GetTickCount() {
    auto elapsed = std::chrono::steady_clock::now().time_since_epoch();
    // The cast keeps the low 32 bits, which wrap after about 49.7 days; compare two readings by
    // unsigned difference.
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

int64_t GetTime() {
    return static_cast<int64_t>(time(nullptr));
}

bool LocalTime(int64_t seconds, std::tm* out) {
    time_t value = static_cast<time_t>(seconds);
    if (!localtime_r(&value, out)) {
        SetLastError(errno);
        return false;
    }
    return true;
}

bool UniversalTime(int64_t seconds, std::tm* out) {
    time_t value = static_cast<time_t>(seconds);
    if (!gmtime_r(&value, out)) {
        SetLastError(errno);
        return false;
    }
    return true;
}

// A result of -1 means failure but is also the second before the epoch.
int64_t MakeTime(std::tm* local) {
    return static_cast<int64_t>(mktime(local));
}

int64_t MakeUniversalTime(std::tm* universal) {
    return static_cast<int64_t>(timegm(universal));
}

}  // namespace platform
