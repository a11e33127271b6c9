#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/descriptor_local.h"

namespace platform::descriptor {

namespace {

// An invalid descriptor, after closing *opened, with error in errno.
Descriptor Refuse(Descriptor* opened, int error) {
    opened->Close();
    errno = error;
    return Descriptor();
}

// Why a file that opened may not be used: 0 when it may.
int Refusal(const struct stat& status, const OpenMode& mode, const OpenChecks& checks) {
    if (S_ISDIR(status.st_mode))
        return checks.allowDirectory ? 0 : EISDIR;
    if (!S_ISREG(status.st_mode))
        return ENXIO;
    if (checks.singleName && !mode.reading && status.st_nlink > 1)
        return EMLINK;
    return 0;
}

}  // namespace

void Descriptor::Reset() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool Descriptor::Close() {
    return close(release()) == 0;
}

bool ParseOpenMode(const char* mode, OpenMode* parsed) {
    if (mode == nullptr)
        return false;
    const bool update = std::strchr(mode, '+') != nullptr;
    const int exclusive = std::strchr(mode, 'x') != nullptr ? O_EXCL : 0;
    const int access = update ? O_RDWR : O_WRONLY;
    switch (mode[0]) {
        case 'r':
            *parsed = {update ? O_RDWR : O_RDONLY, false, !update};
            return true;
        case 'w':
            *parsed = {access | O_CREAT | exclusive, true, false};
            return true;
        case 'a':
            *parsed = {access | O_CREAT | O_APPEND | exclusive, false, false};
            return true;
        default:
            return false;
    }
}

fault::Operation OpenOperation(const OpenMode& mode) {
    return mode.reading ? fault::Operation::OpenRead : fault::Operation::OpenWrite;
}

Descriptor Open(int directory, const char* name, const OpenMode& mode, mode_t permissions,
                const OpenChecks& checks) {
    // Close on exec: programs this one starts must not inherit its open game files.
    const int flags = mode.flags | O_CLOEXEC | O_NONBLOCK | (checks.noFollow ? O_NOFOLLOW : 0);
    Descriptor opened(openat(directory, name, flags, permissions));
    if (!opened.valid())
        return opened;
    struct stat status;
    if (fstat(opened.get(), &status) != 0)
        return Refuse(&opened, errno);
    if (int error = Refusal(status, mode, checks))
        return Refuse(&opened, error);
    // Emptied only now: O_TRUNC would have emptied a file the checks then refuse.
    if (mode.truncate && status.st_size > 0 && ftruncate(opened.get(), 0) != 0)
        return Refuse(&opened, errno);
    // F_SETFL takes the status flags only (O_APPEND here): access and creation flags are ignored.
    if (fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return Refuse(&opened, errno);
    return opened;
}

Descriptor OpenDirectory(int directory, const char* name, bool noFollow) {
    return Descriptor(
        openat(directory, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0)));
}

Descriptor OpenToChange(int directory, const char* name) {
    return Open(directory, name, {.flags = O_RDONLY}, 0,
                {.noFollow = true, .allowDirectory = true, .singleName = true});
}

std::FILE* StreamOf(Descriptor* descriptor, const char* mode) {
    std::FILE* stream = fdopen(descriptor->get(), mode);
    if (stream != nullptr)
        descriptor->release();
    return stream;
}

bool WriteAll(int fd, const std::string& hostPath, const char* data, size_t size) {
    const int64_t beforeCrash = fault::BytesBeforeCrash(hostPath, size);
    size_t allowed =
        beforeCrash >= 0 ? static_cast<size_t>(beforeCrash) : fault::AllowedWrite(hostPath, size);
    while (allowed > 0) {
        ssize_t written = write(fd, data, allowed);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        allowed -= static_cast<size_t>(written);
        size -= static_cast<size_t>(written);
    }
    if (beforeCrash >= 0)
        fault::Crash();
    if (size > 0) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

bool CopyContents(int source, int target, const std::string& targetPath) {
    char buffer[64 * 1024];
    for (;;) {
        ssize_t got = read(source, buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            return true;
        if (!WriteAll(target, targetPath, buffer, static_cast<size_t>(got)))
            return false;
    }
}

Descriptor OpenCopySource(const std::string& hostPath, struct stat* status) {
    Descriptor source =
        Open(AT_FDCWD, hostPath.c_str(), {.flags = O_RDONLY, .reading = true}, 0, {});
    if (source.valid() && fstat(source.get(), status) != 0)
        return Refuse(&source, errno);
    return source;
}

OpenMode CopyTargetMode(bool failIfExists) {
    return {.flags = O_WRONLY | O_CREAT | (failIfExists ? O_EXCL : 0), .truncate = true};
}

bool CopyAndClose(int source, const struct stat& status, Descriptor* target,
                  const std::string& targetPath) {
    bool copied = CopyContents(source, target->get(), targetPath) &&
                  fchmod(target->get(), status.st_mode & 07777) == 0;
    struct timespec stamps[2] = {status.st_atim, status.st_mtim};
    copied = copied && futimens(target->get(), stamps) == 0;
    return target->Close() && copied;
}

bool Sync(int fd, const std::string& hostPath, SyncScope scope) {
    fault::CrashPoint(fault::Operation::Sync, hostPath);
    if (int error = fault::Check(fault::Operation::Sync, hostPath)) {
        errno = error;
        return false;
    }
    switch (scope) {
        case SyncScope::File:
            return fsync(fd) == 0;
        case SyncScope::Data:
            return fdatasync(fd) == 0;
        case SyncScope::Volume:
            return syncfs(fd) == 0;
    }
    errno = EINVAL;
    return false;
}

}  // namespace platform::descriptor
