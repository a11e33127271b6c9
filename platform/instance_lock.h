// InstanceLock: an advisory lock on a file that one process holds for as long as it lives, so
// that two programs never work on one directory at once. The kernel releases it when the
// process ends however it ends (a killed holder never blocks the next one), and the descriptor
// is closed on exec, so a started program never inherits it. One owner thread; the destructor
// releases the lock.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

class InstanceLock {
  public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock on path (a program path; the file is created when missing and its bytes
    // are never touched), trying again for up to waitMillis while another process holds it.
    // False when it is still held then (LastError() EWOULDBLOCK) or the file cannot be opened.
    bool Acquire(const char* path, uint32_t waitMillis);
    bool Held() const { return descriptor_ >= 0; }
    void Release();

  private:
    int descriptor_ = -1;
};

// The directory where the file system holding path is mounted ("/" when it cannot be told),
// the name a player knows the disk by.
std::string VolumeOf(const char* path);

}  // namespace platform
