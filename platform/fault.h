// Fault injection for tests: makes chosen operations on chosen paths fail the way a locked file,
// a full disk, a failed rename or a failed sync does on a player's machine, fakes the free disk
// space, and kills the process with SIGKILL at a chosen step, as a player's task manager does.
// Inert (one relaxed atomic load per call) until a test arms it; nothing outside test programs arms
// it. Thread-safe: downloads and the patcher copy run on threads of their own.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

namespace platform::fault {

enum class Operation {
    OpenRead,   // File::Open for reading ("r", "rb")
    OpenWrite,  // File::Open for writing or updating ("w", "a", "r+", ...)
    Write,      // File::Write and Printf write nothing (a full disk: ENOSPC by default)
    Rename,     // RenameFile, matched on the source or the target
    Delete,     // DeleteFile
    Copy,       // CopyFile, matched on the source or the target
    SetTime,    // SetFileLastWriteTime
    Sync,  // File::Sync, SyncVolume and every other fsync, fdatasync or syncfs (EIO by default)
    // Crash points only: reached once the call has done its work.
    AfterRename,  // RenameFile has replaced its target; matched on the source or the target
};

// The next `count` matching calls fail with `error` (count -1: every call until Reset; error 0:
// EACCES, ENOSPC for Write, EIO for Sync). The path is a program path, compared after translation
// with letter case ignored and a relative path taken from the working directory; an empty path
// matches every path.
void Arm(Operation operation, const std::string& path, int count = 1, int error = 0);
// Writes to path (File::Write, Printf and the target of CopyFile) succeed until `bytesAllowed`
// more bytes have been written, then come up short with ENOSPC. An empty path matches every path.
void ArmDiskFull(const std::string& path, int64_t bytesAllowed);
// What GetFreeDiskSpace reports from now on (until Reset).
void SetFreeDiskSpace(uint64_t bytes);
// Disarms everything.
void Reset();

// Crash points. The process ends with SIGKILL at the `nth` matching call (1: the first) of
// operation, before the call does anything (after it, for the After operations). Here the path
// may hold the wildcards "*" and "?" (compared after translation, letter case ignored; an empty
// path matches every path). Several crash points may be armed; the first one reached kills.
void ArmCrash(Operation operation, const std::string& path, int nth = 1);
// The process ends with SIGKILL once `bytesAllowed` bytes have been written to path (File::Write,
// Printf and the target of CopyFile, counted over every file the pattern matches): the write that
// crosses the allowance writes its first part and the process ends inside that write. Whatever
// was written before a kill reaches the file, the stream's buffer included. An allowance of 0 kills
// at the first write, after the open has emptied the file.
void ArmCrashAfterBytes(const std::string& path, int64_t bytesAllowed);

// Calls of the layer consult these; answer the error to fail with, or 0.
int Check(Operation operation, const std::string& hostPath);
// How many of `size` bytes a write to hostPath may write.
size_t AllowedWrite(const std::string& hostPath, size_t size);
bool FakedFreeDiskSpace(uint64_t* bytes);
// Kills the process when an armed crash point matches the call (either path, for two-path
// operations; one call counts once).
void CrashPoint(Operation operation, const std::string& hostPath,
                const std::string& otherHostPath = {});
// Of a write of `size` bytes to hostPath, how many are written before the process must be killed
// with Crash(); -1 when this write is not the one.
int64_t BytesBeforeCrash(const std::string& hostPath, size_t size);
[[noreturn]] void Crash();

}  // namespace platform::fault
