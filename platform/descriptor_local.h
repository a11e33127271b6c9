// Internal to the platform layer: the one descriptor primitive behind every file the layer opens
// (File::Open, the confined calls, copies, stamps, mode changes, syncs). Each step that the fault
// seam can fail or a hostile file can abuse is written here once. Thread-safe, no state; the
// calls answer false or an invalid Descriptor and leave the cause in errno (LastError untouched).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/fault.h"

namespace platform::descriptor {

// A descriptor closed when it goes out of scope.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes now; false (with errno) when the close reports a failed write.
    bool Close();

  private:
    void Reset();

    int fd_ = -1;
};

// A stdio mode ("rb", "w+", "a", "r+b", "wbx", ...) as open(2) flags.
struct OpenMode {
    int flags = 0;          // access, O_CREAT, O_APPEND, O_EXCL; O_TRUNC is left to Open
    bool truncate = false;  // "w": emptied once the file has passed Open's checks
    bool reading = false;   // "r" without "+": the open changes nothing
};
// False for a mode that is not one of stdio's ("x" as C11 has it: create or fail).
bool ParseOpenMode(const char* mode, OpenMode* parsed);
// The seam's operation for an open in that mode.
fault::Operation OpenOperation(const OpenMode& mode);

// What an open accepts besides a regular file.
struct OpenChecks {
    // Refused with ELOOP by the kernel: a symbolic link as the last component.
    bool noFollow = false;
    // A directory answers EISDIR unless this is set (stamps and mode changes of folders).
    bool allowDirectory = false;
    // A file with more than one name is refused (EMLINK) when opened to be changed: a second
    // name planted beside the engine's files must never let a write reach the file elsewhere.
    bool singleName = false;
};

// Opens name relative to directory (AT_FDCWD for the working directory) with flags plus
// O_CLOEXEC and, for the open itself, O_NONBLOCK, so that a FIFO or a device never blocks the
// caller. Anything but a regular file (or an allowed directory) is refused with ENXIO; a "w"
// mode empties the file only after every check has passed. permissions apply to a new file.
Descriptor Open(int directory, const char* name, const OpenMode& mode, mode_t permissions,
                const OpenChecks& checks);
// A directory, opened to walk from or to list (never a link when noFollow is set; anything else
// answers ENOTDIR without being opened).
Descriptor OpenDirectory(int directory, const char* name, bool noFollow);
// Opens an existing file or directory to change its mode or times (fchmod, futimens): a symbolic
// link is refused (ELOOP), never followed, and so is a file with a second name (EMLINK).
Descriptor OpenToChange(int directory, const char* name);

// A stream over an open descriptor in a stdio mode; takes the descriptor only on success.
std::FILE* StreamOf(Descriptor* descriptor, const char* mode);

// A copy's source, with its stat: what Open refuses for reading is refused.
Descriptor OpenCopySource(const std::string& hostPath, struct stat* status);
// The mode a copy's target opens in: created or emptied, exclusively with failIfExists.
OpenMode CopyTargetMode(bool failIfExists);
// Copies what is left of source into *target, then the source's permissions and times (status),
// and closes *target; false (errno of the first failure) when any step fails.
bool CopyAndClose(int source, const struct stat& status, Descriptor* target,
                  const std::string& targetPath);

// Writes all of data, honouring the seam's disk-full allowance and byte crash points for
// hostPath; a short write answers false with ENOSPC.
bool WriteAll(int fd, const std::string& hostPath, const char* data, size_t size);
// Copies what is left of source into target (writes as WriteAll).
bool CopyContents(int source, int target, const std::string& targetPath);

// What a sync puts on the disk.
enum class SyncScope {
    File,    // the file's data and metadata (fsync)
    Data,    // the file's data and what reading it needs (fdatasync)
    Volume,  // everything written to the volume that holds the file (syncfs)
};
// Syncs fd after the seam's Sync operation for hostPath has had its say.
bool Sync(int fd, const std::string& hostPath, SyncScope scope);

}  // namespace platform::descriptor
