// The project's lock: Mutex is a std::mutex that clang's thread-safety analysis knows as a
// capability, so fields marked GUARDED_BY(it) are checked at every use. MutexLock holds it for
// a scope; CondVar waits with a MutexLock held and gives the lock back while it sleeps. Any
// thread may use them; a MutexLock belongs to the thread that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace platform {

class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }

  private:
    friend class MutexLock;
    std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Gives the lock back within the scope, and takes it again.
    void Unlock() RELEASE() { lock_.unlock(); }
    void Lock() ACQUIRE() { lock_.lock(); }

  private:
    friend class CondVar;
    std::unique_lock<std::mutex> lock_;
};

// Waits may wake without a notification: callers loop over their condition, which the
// analysis then sees read under the lock.
class CondVar {
  public:
    void Wait(MutexLock& lock) { changed_.wait(lock.lock_); }
    // False when the deadline passed without a notification.
    template <typename Clock, typename Duration>
    bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
        return changed_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
    }
    void NotifyOne() { changed_.notify_one(); }
    void NotifyAll() { changed_.notify_all(); }

  private:
    std::condition_variable changed_;
};

}  // namespace platform
