/*
 * Holds an exclusive flock through an open descriptor, and finds a path's mount point by climbing
 * its parents while they share a device number. Acquire drops any lock already held, polls without
 * blocking until its wait runs out, and stores the descriptor only once the lock is taken. So
 * descriptor_ is -1 unless the lock is held, which Release and the destructor rely on.
 */
#include "platform/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/error.h"
#include "platform/path.h"
#include "platform/thread.h"

namespace platform {

namespace {

constexpr uint32_t kRetryMillis = 50;

}  // namespace

InstanceLock::~InstanceLock() {
    Release();
}

bool InstanceLock::Acquire(const char* path, uint32_t waitMillis) {
    Release();
    const std::string host = ResolvePath(path);
    const int descriptor = ::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (descriptor < 0) {
        SetLastError(errno);
        return false;
    }
    const uint32_t start = GetTickCount();
    for (;;) {
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
            descriptor_ = descriptor;
            return true;
        }
        const int error = errno;
        // Unsigned subtraction survives a wrap of the tick count: start 0xFFFFFFF0 and now 0x10
        // give 32 ms. A wait of 0 makes one attempt.
        if (error != EWOULDBLOCK || GetTickCount() - start >= waitMillis) {
            ::close(descriptor);
            SetLastError(error);
            return false;
        }
        Sleep(kRetryMillis);
    }
}

void InstanceLock::Release() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
}

std::string VolumeOf(const char* path) {
    std::string current = ResolvePath(path);
    while (current.size() > 1 && current.back() == '/') {
        current.pop_back();
    }
    // The climb ends at "/", so a relative path is first made absolute.
    if (current.empty() || current[0] != '/') {
        char* working = ::getcwd(nullptr, 0);
        if (working == nullptr) {
            return "/";
        }
        current = std::string(working) + (current.empty() ? "" : "/" + current);
        ::free(working);
    }
    struct stat own;
    if (::stat(current.c_str(), &own) != 0) {
        return "/";
    }
    // Up the tree until the parent lies on another device: that directory is the mount point.
    while (current != "/") {
        // For "/mnt" the slash is at 0 and the parent is "/", not an empty string.
        const size_t slash = current.find_last_of('/');
        const std::string parent = slash == 0 ? "/" : current.substr(0, slash);
        struct stat above;
        if (::stat(parent.c_str(), &above) != 0 || above.st_dev != own.st_dev) {
            break;
        }
        current = parent;
    }
    return current;
}

}  // namespace platform
