/*
 * Implements the layer's file, folder and path calls on top of POSIX, turning program paths into
 * host paths and leaving the errno of a failure in the thread's last error. Where an operation has
 * a fault hook, the crash point comes first, then the injected error, then the real system call.
 * Calls that add or remove a name create a folded_names::Change before the system call and report
 * Added or Removed only once it has succeeded. File wraps one stdio stream, and its formatted
 * output ends in Write, so the write faults are applied in one place.
 */
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <strings.h>

#include "platform/descriptor_local.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "platform/folded_names.h"
#include "platform/path.h"

namespace platform {

namespace {

bool Fail(int error) {
    SetLastError(error);
    return false;
}

// Runs before the caller's locals are destroyed, so a close in a destructor cannot replace the
// cause.
bool FailWithErrno() {
    return Fail(errno);
}

std::string ToProgramPath(std::string host) {
    std::replace(host.begin(), host.end(), '/', '\\');
    return host;
}

using descriptor::Descriptor;

// "*" any run of characters, "?" any one character, letters regardless of case. A trailing
// ".*" also matches a name without an extension, so "*.*" lists everything.
bool WildcardMatch(const char* pattern, const char* name) {
    if (*pattern == '\0')
        return *name == '\0';
    if (*pattern == '*') {
        // Tries the rest of the pattern against every tail of the name, the empty one included, so
        // "*" may also stand for nothing.
        for (const char* rest = name;; ++rest) {
            if (WildcardMatch(pattern + 1, rest))
                return true;
            if (*rest == '\0')
                return false;
        }
    }
    // The name is used up, so only a remaining ".*" can match. For "readme" against "*.*", the
    // star takes the whole name and ".*" is left over.
    if (*name == '\0')
        return std::strcmp(pattern, ".*") == 0;
    if (*pattern != '?' && std::tolower(static_cast<unsigned char>(*pattern)) !=
                               std::tolower(static_cast<unsigned char>(*name))) {
        return false;
    }
    return WildcardMatch(pattern + 1, name + 1);
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};

// stat of an existing file: one call when the name is exact, the per-component letter-case
// match only when it is not. Sets *host to the path that was found.
bool StatPath(const char* path, struct stat* status, std::string* host = nullptr) {
    std::string exact = ToHostPath(path);
    if (stat(exact.c_str(), status) == 0) {
        if (host)
            *host = std::move(exact);
        return true;
    }
    // Saved because ResolvePath may make calls that change errno; when it finds no other spelling,
    // the first failure is the one to report.
    int cause = errno;
    std::string resolved = ResolvePath(exact);
    if (resolved == exact) {
        errno = cause;
        return false;
    }
    if (stat(resolved.c_str(), status) != 0)
        return false;
    if (host)
        *host = std::move(resolved);
    return true;
}

// Takes away the remove bits first and then sets the add bits, so a bit in both ends up set. Mode
// 0444 with S_IWUSR added becomes 0644.
bool ChangeMode(const char* path, mode_t add, mode_t remove) {
    std::string host;
    struct stat status;
    if (!StatPath(path, &status, &host))
        return FailWithErrno();
    // The mode of the entry itself: a link or a second name is refused, never changed through.
    Descriptor entry = descriptor::OpenToChange(AT_FDCWD, host.c_str());
    // The status is read again through the descriptor, so the new mode is worked out from the
    // entry being changed and not from whatever the path named a moment earlier.
    if (!entry.valid() || fstat(entry.get(), &status) != 0)
        return FailWithErrno();
    // The mask 07777 drops the file type bits and keeps the permissions with the set-id and sticky
    // bits.
    mode_t mode = (status.st_mode & 07777 & ~remove) | add;
    if (fchmod(entry.get(), mode) != 0)
        return FailWithErrno();
    return true;
}

}  // namespace

// The result of Close is lost here. A caller that must know whether the last buffered bytes were
// written has to call Close itself first.
File::~File() {
    Close();
}

// The source is left with a null stream, so its destructor closes nothing.
File::File(File&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    // Without this check a self-assignment would close the stream it is meant to keep.
    if (this != &other) {
        Close();
        stream_ = std::exchange(other.stream_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

// Whatever was open is closed first, so a failed Open leaves the File closed and not on its former
// file.
bool File::Open(const char* path, const char* mode) {
    Close();
    descriptor::OpenMode parsed;
    if (!descriptor::ParseOpenMode(mode, &parsed))
        return Fail(EINVAL);
    // Modes that never create a file try the name as written first, so that opening an existing
    // file costs the open alone; only a miss looks for the name in another letter case. Modes
    // that may create must find an existing name in any case before they open.
    const bool createsFile = mode[0] != 'r';
    std::string host = createsFile ? ResolvePath(path) : ToHostPath(path);
    const fault::Operation operation = descriptor::OpenOperation(parsed);
    // Both hooks run before the file is touched, so a "w" open that is killed or refused here has
    // not emptied anything.
    fault::CrashPoint(operation, host);
    if (int error = fault::Check(operation, host))
        return Fail(error);
    std::optional<folded_names::Change> change;
    if (createsFile)
        change.emplace(host);
    Descriptor opened = descriptor::Open(AT_FDCWD, host.c_str(), parsed, 0666, {});
    // ENOTDIR counts as a miss as well as ENOENT. The second attempt is made only when resolving
    // gives a different name, so a file that is really absent is not opened twice.
    if (!opened.valid() && !createsFile && (errno == ENOENT || errno == ENOTDIR)) {
        std::string resolved = ResolvePath(path);
        if (resolved != host) {
            host = std::move(resolved);
            opened = descriptor::Open(AT_FDCWD, host.c_str(), parsed, 0666, {});
        }
    }
    if (!opened.valid())
        return FailWithErrno();
    // Reported after every successful open in a creating mode, also when the file was already
    // there, since the open does not tell the two apart.
    if (change)
        change->Added();
    // On failure the descriptor still belongs to opened, which closes it on return.
    std::FILE* stream = descriptor::StreamOf(&opened, mode);
    if (!stream)
        return FailWithErrno();
    stream_ = stream;
    path_ = std::move(host);
    return true;
}

bool File::Close() {
    if (!stream_)
        return true;
    // The member is cleared before fclose, because the stream may not be used again even when
    // fclose fails. That failure matters: fclose writes out the buffer, so a full disk may show
    // only here.
    std::FILE* stream = std::exchange(stream_, nullptr);
    path_.clear();
    if (std::fclose(stream) != 0)
        return FailWithErrno();
    return true;
}

size_t File::Read(void* buffer, size_t size) {
    if (!stream_) {
        SetLastError(EBADF);
        return 0;
    }
    size_t got = std::fread(buffer, 1, size, stream_);
    // A short count alone may just be the end of the file, which leaves the last error untouched.
    if (got < size && std::ferror(stream_))
        SetLastError(errno);
    return got;
}

// Reads through the descriptor with pread, so the stream's position does not move. Bytes still
// waiting in the stream's write buffer are not seen; Flush first if they matter.
size_t File::ReadAt(int64_t offset, void* buffer, size_t size) {
    if (!stream_) {
        SetLastError(EBADF);
        return 0;
    }
    size_t got = 0;
    // One pread may return less than asked. If 60 of 100 bytes arrive, the next round asks for 40
    // at offset + 60.
    while (got < size) {
        const ssize_t part = pread(fileno(stream_), static_cast<char*>(buffer) + got, size - got,
                                   static_cast<off_t>(offset + static_cast<int64_t>(got)));
        if (part < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file: what was read so far is returned without an error.
        if (part <= 0) {
            if (part < 0)
                SetLastError(errno);
            break;
        }
        got += static_cast<size_t>(part);
    }
    return got;
}

size_t File::Write(const void* data, size_t size) {
    if (!stream_) {
        SetLastError(EBADF);
        return 0;
    }
    // Asked before the error and disk-full rules, so an armed kill wins over them. A result of 0
    // still kills, with nothing of this write added.
    if (const int64_t beforeCrash = fault::BytesBeforeCrash(path_, size); beforeCrash >= 0) {
        // Everything written before the kill reaches the file, as if the stream had no buffer:
        // the most that a real kill can leave behind.
        std::fwrite(data, 1, static_cast<size_t>(beforeCrash), stream_);
        std::fflush(stream_);
        fault::Crash();
    }
    if (int error = fault::Check(fault::Operation::Write, path_)) {
        SetLastError(error);
        return 0;
    }
    // The allowed part is really written, as on a disk that fills up midway: 10 bytes with 4
    // allowed writes 4, returns 4 and sets ENOSPC. A failure of fwrite itself keeps its own errno.
    size_t allowed = fault::AllowedWrite(path_, size);
    size_t written = std::fwrite(data, 1, allowed, stream_);
    if (written < allowed) {
        SetLastError(errno);
    } else if (allowed < size) {
        SetLastError(ENOSPC);
    }
    return written;
}

// Takes at most size - 1 characters and keeps the newline, so a longer line continues in the next
// call. False at the end of the file leaves the last error alone; only a read error sets it.
bool File::ReadLine(char* buffer, int size) {
    if (!stream_)
        return Fail(EBADF);
    if (std::fgets(buffer, size, stream_))
        return true;
    if (std::ferror(stream_))
        SetLastError(errno);
    return false;
}

int File::Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = VPrintf(format, args);
    va_end(args);
    return result;
}

int File::VPrintf(const char* format, va_list args) {
    if (!stream_) {
        SetLastError(EBADF);
        return -1;
    }
    // A va_list can be walked only once, so the length is measured on a copy and args is kept for
    // the real formatting.
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) {
        SetLastError(errno);
        return -1;
    }
    // One byte more than the length, for the terminator vsnprintf adds. "abc" needs 4 bytes here,
    // and 3 of them go to Write.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    size_t written = Write(text.data(), static_cast<size_t>(length));
    // The answer is -1 even when part of the text was written; Write has already set the error.
    if (written < static_cast<size_t>(length))
        return -1;
    return length;
}

bool File::Seek(int64_t offset, int origin) {
    if (!stream_)
        return Fail(EBADF);
    if (fseeko(stream_, static_cast<off_t>(offset), origin) != 0)
        return FailWithErrno();
    return true;
}

int64_t File::Tell() {
    if (!stream_) {
        SetLastError(EBADF);
        return -1;
    }
    off_t position = ftello(stream_);
    if (position < 0)
        SetLastError(errno);
    return position;
}

// Measures by seeking to the end and back, which also counts bytes still in the write buffer. The
// seeks clear the end-of-file flag, so AtEnd answers false afterwards until another read hits the
// end.
int64_t File::Size() {
    int64_t position = Tell();
    if (position < 0)
        return -1;
    if (fseeko(stream_, 0, SEEK_END) != 0) {
        SetLastError(errno);
        return -1;
    }
    off_t size = ftello(stream_);
    if (size < 0)
        SetLastError(errno);
    fseeko(stream_, static_cast<off_t>(position), SEEK_SET);
    return size;
}

bool File::Flush() {
    if (!stream_)
        return Fail(EBADF);
    if (std::fflush(stream_) != 0)
        return FailWithErrno();
    return true;
}

bool File::Sync() {
    // fsync covers only what has reached the kernel, so the stream's own buffer must go out first.
    if (!Flush())
        return false;
    if (!descriptor::Sync(fileno(stream_), path_, descriptor::SyncScope::File))
        return FailWithErrno();
    return true;
}

bool File::StartWriteback() {
    if (!Flush())
        return false;
    // Offset 0 with length 0 means the whole file. This only starts the writing and does not wait
    // for it, so it is no replacement for Sync.
    if (sync_file_range(fileno(stream_), 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
        return FailWithErrno();
    return true;
}

bool SyncVolume(const char* path) {
    // A null or empty path stands for the volume of the working directory.
    const std::string host = ResolvePath(path != nullptr && *path ? path : ".");
    Descriptor handle = descriptor::Open(
        AT_FDCWD, host.c_str(), {.flags = O_RDONLY, .reading = true}, 0, {.allowDirectory = true});
    if (!handle.valid() || !descriptor::Sync(handle.get(), host, descriptor::SyncScope::Volume))
        return FailWithErrno();
    return true;
}

bool File::AtEnd() const {
    // A closed File counts as at its end, so a loop that reads until AtEnd stops. On an open one
    // the flag is set only after a read has run into the end.
    return !stream_ || std::feof(stream_);
}

bool File::HasError() const {
    return !stream_ || std::ferror(stream_);
}

uint32_t GetFileAttributes(const char* path) {
    struct stat status;
    if (!StatPath(path, &status)) {
        SetLastError(errno);
        return 0;
    }
    uint32_t attributes = 0;
    if (S_ISDIR(status.st_mode))
        attributes |= kAttributeDirectory;
    if (!(status.st_mode & S_IWUSR))
        attributes |= kAttributeReadOnly;
    // Zero is kept for failure, so a plain writable file must answer kAttributeNormal; FileExists
    // depends on this.
    return attributes ? attributes : kAttributeNormal;
}

bool FileExists(const char* path) {
    // True for folders too, and false whenever stat fails, for instance when a parent folder may
    // not be searched.
    return GetFileAttributes(path) != 0;
}

bool IsDirectory(const char* path) {
    return GetFileAttributes(path) & kAttributeDirectory;
}

bool SetFileAttributesNormal(const char* path) {
    // Gives back the owner's write bit only, while SetFileReadOnly takes away all three: 0664 made
    // read-only is 0444, and comes back as 0644.
    return ChangeMode(path, S_IWUSR, 0);
}

bool SetFileReadOnly(const char* path) {
    return ChangeMode(path, 0, S_IWUSR | S_IWGRP | S_IWOTH);
}

int64_t GetFileSize(const char* path) {
    struct stat status;
    if (!StatPath(path, &status)) {
        SetLastError(errno);
        return -1;
    }
    // A folder is refused, and since 0 is a valid size for an empty file, failure is -1.
    if (S_ISDIR(status.st_mode)) {
        SetLastError(EISDIR);
        return -1;
    }
    return status.st_size;
}

bool GetFileTimes(const char* path, FileTimes* times) {
    struct stat status;
    if (!StatPath(path, &status))
        return FailWithErrno();
    // Filled from the inode's change time, which a change of mode also moves.
    times->creation = status.st_ctim.tv_sec;
    times->lastAccess = status.st_atim.tv_sec;
    times->lastWrite = status.st_mtim.tv_sec;
    times->lastWriteNanos = static_cast<uint32_t>(status.st_mtim.tv_nsec);
    return true;
}

bool SetFileLastWriteTime(const char* path, int64_t seconds) {
    std::string host = ResolvePath(path);
    fault::CrashPoint(fault::Operation::SetTime, host);
    if (int error = fault::Check(fault::Operation::SetTime, host))
        return Fail(error);
    // Stamped through a descriptor of the entry itself: never a link's target or a second name.
    Descriptor entry = descriptor::OpenToChange(AT_FDCWD, host.c_str());
    // The first stamp is the access time and the second the write time. Both get whole seconds, so
    // lastWriteNanos reads 0 afterwards where the file system keeps such stamps.
    struct timespec stamps[2] = {{static_cast<time_t>(seconds), 0},
                                 {static_cast<time_t>(seconds), 0}};
    if (!entry.valid() || futimens(entry.get(), stamps) != 0)
        return FailWithErrno();
    return true;
}

bool DeleteFile(const char* path) {
    std::string host = ResolvePath(path);
    fault::CrashPoint(fault::Operation::Delete, host);
    if (int error = fault::Check(fault::Operation::Delete, host))
        return Fail(error);
    folded_names::Change change(host);
    // unlink removes a symbolic link itself and not the file it points to.
    if (unlink(host.c_str()) != 0)
        return FailWithErrno();
    change.Removed();
    return true;
}

bool RenameFile(const char* from, const char* to) {
    std::string source = ResolvePath(from);
    std::string target = ResolvePath(to);
    fault::CrashPoint(fault::Operation::Rename, source, target);
    // The target is checked only when the source gave no error, so a failing rename uses up one
    // count even if both names match the rule.
    int error = fault::Check(fault::Operation::Rename, source);
    if (!error)
        error = fault::Check(fault::Operation::Rename, target);
    if (error)
        return Fail(error);
    // A rename within one directory is one change to it.
    const size_t sourceSlash = source.find_last_of('/');
    const size_t targetSlash = target.find_last_of('/');
    // For "/g/a" and "/g/b" both slashes are at 2 and both folder parts are "/g", so they are the
    // same directory.
    const bool sameDirectory = source.compare(0, sourceSlash, target, 0, targetSlash) == 0;
    folded_names::Change sourceChange(source);
    std::optional<folded_names::Change> targetChange;
    if (!sameDirectory)
        targetChange.emplace(target);
    // An existing target file is replaced in one step, so other processes see either the old file
    // or the new one.
    if (rename(source.c_str(), target.c_str()) != 0)
        return FailWithErrno();
    sourceChange.Removed();
    // The source's change takes the new name without its folder: "/g/b" with its slash at 2 gives
    // "b".
    if (sameDirectory)
        sourceChange.Added(target.substr(targetSlash == std::string::npos ? 0 : targetSlash + 1));
    else
        targetChange->Added();
    fault::CrashPoint(fault::Operation::AfterRename, source, target);
    return true;
}

bool CopyFile(const char* from, const char* to, bool failIfExists) {
    std::string source = ResolvePath(from);
    std::string target = ResolvePath(to);
    fault::CrashPoint(fault::Operation::Copy, source, target);
    int error = fault::Check(fault::Operation::Copy, source);
    if (!error)
        error = fault::Check(fault::Operation::Copy, target);
    if (error)
        return Fail(error);

    struct stat status;
    // The source is opened before the target is touched, so a missing or refused source leaves an
    // existing target as it was.
    Descriptor in = descriptor::OpenCopySource(source, &status);
    if (!in.valid())
        return FailWithErrno();
    // Emptying the target would destroy a source that is the same file.
    struct stat existing;
    // Equal device and inode numbers mean one file, even when the two paths differ, as with a link
    // or a second name.
    if (stat(target.c_str(), &existing) == 0 && existing.st_dev == status.st_dev &&
        existing.st_ino == status.st_ino) {
        return Fail(failIfExists ? EEXIST : EINVAL);
    }

    const descriptor::OpenMode targetMode = descriptor::CopyTargetMode(failIfExists);
    // The new name is noted before the copy, which may be long: the note's lock is not held
    // through it.
    int openError = 0;
    const auto openTarget = [&] {
        folded_names::Change change(target);
        Descriptor opened =
            descriptor::Open(AT_FDCWD, target.c_str(), targetMode, status.st_mode & 07777, {});
        // Taken at once, because Added and the destructor of change run before the caller looks at
        // it.
        openError = errno;
        if (opened.valid())
            change.Added();
        return opened;
    };
    Descriptor out = openTarget();
    if (!out.valid())
        return Fail(openError);
    // A half-written copy is removed so that nothing mistakes it for the whole file.
    if (!descriptor::CopyAndClose(in.get(), status, &out, target)) {
        // Kept because the removal below may change errno. An older file of that name is not
        // brought back: its contents went when the target was opened.
        int cause = errno;
        folded_names::Change removal(target);
        if (unlink(target.c_str()) == 0)
            removal.Removed();
        return Fail(cause);
    }
    return true;
}

bool CreateDirectory(const char* path) {
    const std::string host = ResolvePath(path);
    folded_names::Change change(host);
    // Creates the last component only, so a missing parent fails with ENOENT and an existing name
    // with EEXIST. The umask reduces the 0777.
    if (mkdir(host.c_str(), 0777) != 0)
        return FailWithErrno();
    change.Added();
    return true;
}

bool RemoveDirectory(const char* path) {
    const std::string host = ResolvePath(path);
    folded_names::Change change(host);
    // rmdir refuses a folder that still has entries, so nothing inside is ever deleted by this
    // call.
    if (rmdir(host.c_str()) != 0)
        return FailWithErrno();
    change.Removed();
    return true;
}

bool GetFreeDiskSpace(const char* path, uint64_t* bytes) {
    // A faked amount is answered before the path is looked at, so it holds for every path.
    if (fault::FakedFreeDiskSpace(bytes))
        return true;
    std::string host = path ? ResolvePath(path) : std::string();
    if (host.empty())
        host = ".";
    // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
    // of f_frsize.
    struct statvfs volume;
    // A path that does not exist yet lives on the volume of its nearest existing parent.
    while (statvfs(host.c_str(), &volume) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            return FailWithErrno();
        // Drops one component per round: "/g/new/x" becomes "/g/new" and then "/g". "/x" ends at
        // "/" and a bare "new" at ".".
        size_t slash = host.find_last_of('/');
        if (slash == std::string::npos) {
            host = ".";
        } else {
            host = slash == 0 ? "/" : host.substr(0, slash);
        }
    }
    *bytes = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
    return true;
}

std::vector<DirectoryEntry> ListDirectory(const char* pattern) {
    std::string host = ToHostPath(pattern);
    size_t slash = host.find_last_of('/');
    std::string directory = slash == std::string::npos ? "." : host.substr(0, slash + 1);
    std::string namePattern = slash == std::string::npos ? host : host.substr(slash + 1);
    std::vector<DirectoryEntry> entries;
    if (namePattern.empty())
        return entries;

    directory = ResolvePath(directory);
    std::unique_ptr<DIR, DirectoryCloser> stream(opendir(directory.c_str()));
    // An empty list can also mean that nothing matched; only this failure sets the last error.
    if (!stream) {
        SetLastError(errno);
        return entries;
    }
    while (const dirent* entry = readdir(stream.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        if (!WildcardMatch(namePattern.c_str(), entry->d_name))
            continue;
        struct stat status;
        // Links are followed, so a link to a folder is listed as a folder. A dangling link, or a
        // file deleted since readdir saw it, is left out.
        if (fstatat(dirfd(stream.get()), entry->d_name, &status, 0) != 0)
            continue;
        entries.push_back({entry->d_name, S_ISDIR(status.st_mode),
                           S_ISDIR(status.st_mode) ? 0 : static_cast<int64_t>(status.st_size),
                           status.st_mtim.tv_sec});
    }
    // Directory order differs between file systems; callers get the same order everywhere.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        // Names that differ only in letter case compare equal here, so the exact bytes decide and
        // the order stays fixed.
        int order = strcasecmp(a.name.c_str(), b.name.c_str());
        return order != 0 ? order < 0 : a.name < b.name;
    });
    return entries;
}

std::string GetCurrentDirectory() {
    char buffer[PATH_MAX];
    if (!getcwd(buffer, sizeof(buffer))) {
        SetLastError(errno);
        return {};
    }
    return ToProgramPath(buffer);
}

bool SetCurrentDirectory(const char* path) {
    // This moves the whole process, every thread included. Fault rules armed earlier keep the
    // absolute path worked out from the former directory.
    if (chdir(ResolvePath(path).c_str()) != 0)
        return FailWithErrno();
    return true;
}

std::string GetModulePath() {
    char buffer[PATH_MAX];
    // readlink adds no terminator, so the string below is built from the returned length.
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length < 0) {
        SetLastError(errno);
        return {};
    }
    return ToProgramPath(std::string(buffer, static_cast<size_t>(length)));
}

}  // namespace platform
