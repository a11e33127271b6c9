// patcher/core/patch_log.h: the patch log. A PatchLogFile is one open text stream; a
// PatchLogChannel is a file plus an enabled flag, two of which the PatchDriver holds. Lines may
// come from the worker, download threads and the copy thread at once: each PatchLogFile writes
// a whole line (time prefix, text) and flushes it under its own mutex, so lines never interleave.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/file.h"
#include "platform/mutex.h"

class PatchLogFile {
  public:
    PatchLogFile() = default;
    PatchLogFile(const PatchLogFile&) = delete;
    PatchLogFile& operator=(const PatchLogFile&) = delete;

    // mode as for platform::File ("w" truncates, "a" appends). False when it cannot be opened.
    bool Open(const char* path, const char* mode);
    bool IsOpen() const;
    // Writes text (plus "\n" when addNewline) after the time prefix; null text writes nothing.
    void WriteLine(const char* text, bool addNewline);
    // "[HH:MM:SS] " (or "Out of Range: " without a clock) followed by the formatted text,
    // flushed at once.
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Writes "Log Session Closed" and closes the stream.
    void Close();

  private:
    mutable platform::Mutex mutex_;
    platform::File stream_ GUARDED_BY(mutex_);
};

struct PatchLogChannel {
    std::unique_ptr<PatchLogFile> file;  // absent until opened
    std::atomic<bool> enabled{false};
};

// A log grown past this is set aside at the next start, keeping two generations at most.
constexpr int64_t kPatchLogKeptBytes = 1 << 20;

// A log at path grown past kPatchLogKeptBytes becomes path + ".old" (replacing an older one), so
// that a log and its predecessor together stay bounded.
void SetAsideLargeLog(const char* path);

// The time prefix of a log line for the given calendar time; -1 gives "Out of Range: ".
std::string PatchLogTimePrefix(int64_t calendarSeconds);
