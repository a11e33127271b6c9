// File operations that the file checks and the delta rebuild need beyond file.cpp.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/folded_names.h"
#include "platform/path.h"

namespace platform {

namespace {

// fstat of an open stream; false (LastError set) when closed or refused.
bool StatStream(std::FILE* stream, struct stat* status) {
    // Checked first because fileno needs a real stream; a closed File holds a null one.
    if (!stream) {
        SetLastError(EBADF);
        return false;
    }
    if (fstat(fileno(stream), status) != 0) {
        SetLastError(errno);
        return false;
    }
    return true;
}

// Both numbers are needed, as an inode number is unique only within its device.
FileIdentity IdentityOf(const struct stat& status) {
    return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

}  // namespace

bool File::Identity(FileIdentity* identity) {
    struct stat status;
    if (!StatStream(stream_, &status)) {
        return false;
    }
    *identity = IdentityOf(status);
    return true;
}

// Because lstat describes a link itself, a symbolic link put in place of an open file gives a
// different identity from the one File::Identity reads through the descriptor.
bool GetEntryIdentity(const char* path, FileIdentity* identity) {
    struct stat status;
    if (lstat(ToHostPath(path).c_str(), &status) != 0) {
        SetLastError(errno);
        return false;
    }
    *identity = IdentityOf(status);
    return true;
}

// Nothing is flushed here, so bytes still waiting in the stream's buffer are not counted in the
// size.
bool File::Stat(int64_t* size, FileTimes* times) {
    struct stat status;
    if (!StatStream(stream_, &status)) {
        return false;
    }
    *size = status.st_size;
    times->creation = status.st_ctim.tv_sec;
    times->lastAccess = status.st_atim.tv_sec;
    times->lastWrite = status.st_mtim.tv_sec;
    times->lastWriteNanos = static_cast<uint32_t>(status.st_mtim.tv_nsec);
    return true;
}

bool GetFileStatus(const char* path, int64_t* size, FileTimes* times) {
    std::string host = ToHostPath(path);
    struct stat status;
    if (stat(host.c_str(), &status) != 0) {
        // Saved at once, since ResolvePath may make calls that overwrite errno.
        const int cause = errno;
        std::string resolved = ResolvePath(host);
        // An unchanged name would only fail again, so the second stat is skipped and the first
        // error is reported; otherwise errno comes from the second stat.
        if (resolved == host || stat(resolved.c_str(), &status) != 0) {
            SetLastError(resolved == host ? cause : errno);
            return false;
        }
        host = std::move(resolved);
    }
    if (S_ISDIR(status.st_mode)) {
        SetLastError(EISDIR);
        return false;
    }
    // The outputs are written only after this check, so a refused file leaves them untouched.
    if (int error = fault::Check(fault::Operation::OpenRead, host)) {
        SetLastError(error);
        return false;
    }
    *size = status.st_size;
    times->creation = status.st_ctim.tv_sec;
    times->lastAccess = status.st_atim.tv_sec;
    times->lastWrite = status.st_mtim.tv_sec;
    times->lastWriteNanos = static_cast<uint32_t>(status.st_mtim.tv_nsec);
    return true;
}

bool LinkFile(const char* from, const char* to) {
    const std::string source = ResolvePath(from);
    const std::string target = ResolvePath(to);
    fault::CrashPoint(fault::Operation::Copy, source, target);
    int error = fault::Check(fault::Operation::Copy, source);
    if (!error) {
        error = fault::Check(fault::Operation::Copy, target);
    }
    // Must exist before link: it takes the listings' lock and records the parent directory's
    // modification time.
    folded_names::Change change(target);
    // An existing target is not replaced: link fails with EEXIST.
    if (!error && link(source.c_str(), target.c_str()) != 0) {
        error = errno;
    }
    if (error) {
        SetLastError(error);
        return false;
    }
    // If the cached listing carries the time recorded before the link, the new name is added and
    // the listing takes the directory's new time; otherwise it is dropped and read again at the
    // next lookup.
    change.Added();
    return true;
}

}  // namespace platform
