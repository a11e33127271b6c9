// Fault injection for tests: makes chosen operations on chosen paths fail the way a locked file,
// a full disk or a failed rename does on a player's machine, and fakes the free disk space.
// Inert (one relaxed atomic load per call) until a test arms it. Thread-safe: downloads run on
// threads of their own.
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
};

// The next `count` matching calls fail with `error` (count -1: every call until Reset; error 0:
// EACCES, or ENOSPC for Write). The path is a program path, compared after translation with
// letter case ignored and a relative path taken from the working directory; an empty path
// matches every path.
void Arm(Operation operation, const std::string& path, int count = 1, int error = 0);
// Writes to path (File::Write, Printf and the target of CopyFile) succeed until `bytesAllowed`
// more bytes have been written, then come up short with ENOSPC. An empty path matches every path.
void ArmDiskFull(const std::string& path, int64_t bytesAllowed);
// What GetFreeDiskSpace reports from now on (until Reset).
void SetFreeDiskSpace(uint64_t bytes);
// Disarms everything.
void Reset();

// Calls of the layer consult these; answer the error to fail with, or 0.
int Check(Operation operation, const std::string& hostPath);
// How many of `size` bytes a write to hostPath may write.
size_t AllowedWrite(const std::string& hostPath, size_t size);
bool FakedFreeDiskSpace(uint64_t* bytes);

}  // namespace platform::fault
