/*
 * Turns log text into time-stamped lines and sends them to one of two channels. PatchDriver::Log
 * checks the channel's file and flag, then hands the text to PatchLogFile, where Print adds the
 * time and writes and flushes under the file's mutex. A channel needs both an opened file and its
 * enabled flag before Log writes to it; OpenLogChannel sets the two together.
 */
#include "patcher/core/patch_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "patcher/core/patch_driver.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/thread.h"

std::string PatchLogTimePrefix(int64_t calendarSeconds) {
    std::tm local{};
    if (calendarSeconds == -1 || !platform::LocalTime(calendarSeconds, &local)) {
        return "Out of Range: ";
    }
    // "[12:34:56] " is 11 characters and a terminating zero, so 16 bytes hold it.
    char prefix[16];
    std::strftime(prefix, sizeof prefix, "[%H:%M:%S] ", &local);
    return prefix;
}

bool PatchLogFile::Open(const char* path, const char* mode) {
    platform::MutexLock lock(mutex_);
    return stream_.Open(path, mode);
}

bool PatchLogFile::IsOpen() const {
    platform::MutexLock lock(mutex_);
    return stream_.IsOpen();
}

void PatchLogFile::WriteLine(const char* text, bool addNewline) {
    if (text == nullptr) {
        return;
    }
    // Passing text as an argument, not as the format, keeps percent signs in it literal.
    Print(addNewline ? "%s\n" : "%s", text);
}

void PatchLogFile::Print(const char* format, ...) {
    if (format == nullptr) {
        return;
    }
    // The prefix is taken before the lock: a slow clock must not hold up other writers.
    const std::string effective = PatchLogTimePrefix(platform::GetTime()) + format;
    platform::MutexLock lock(mutex_);
    if (!stream_.IsOpen()) {
        return;
    }
    // The time prefix holds no percent sign, so the arguments still match the conversions of
    // format.
    va_list args;
    va_start(args, format);
    stream_.VPrintf(effective.c_str(), args);
    va_end(args);
    stream_.Flush();
}

void PatchLogFile::Close() {
    // Print takes the mutex itself, so this line is written before the lock below.
    WriteLine("Log Session Closed\n", false);
    platform::MutexLock lock(mutex_);
    stream_.Close();
}

void PatchDriver::Log(const char* text, int channel) {
    if (channel < 0 || channel > 1 || text == nullptr) {
        return;
    }
    PatchLogChannel& target = logChannels_[channel];
    if (!target.file || !target.enabled.load()) {
        return;
    }
    char line[1024];
    // With the 9-character prefix, text beyond 1014 characters is cut.
    std::snprintf(line, sizeof line, "Patcher: %s", text);
    target.file->WriteLine(line, false);
}

bool PatchDriver::OpenLogChannel(int channel, const char* path, const char* mode) {
    if (channel < 0 || channel > 1) {
        return false;
    }
    auto file = std::make_unique<PatchLogFile>();
    // A failed open leaves the channel's earlier file in place.
    if (!file->Open(path, mode)) {
        return false;
    }
    logChannels_[channel].file = std::move(file);
    logChannels_[channel].enabled.store(true);
    return true;
}

void SetAsideLargeLog(const char* path) {
    if (platform::GetFileSize(path) > kPatchLogKeptBytes) {
        const std::string older = std::string(path) + ".old";
        platform::DeleteFile(older.c_str());
        platform::RenameFile(path, older.c_str());
    }
}

bool PatchDriver::OpenSupportLog(const char* path) {
    if (!logChannels_[0].file) {
        SetAsideLargeLog(path);
        if (!OpenLogChannel(0, path, "a")) {
            return false;
        }
    }
    // At most 447 characters, so the final newline fits.
    char header[512];
    std::snprintf(header, sizeof header, "==== Patcher process %d started in %.200s: %.200s\n",
                  platform::GetProcessId(), startDirectory_, platform::GetCommandLine());
    logChannels_[0].file->WriteLine(header, false);
    return true;
}

void PatchDriver::EnableLogChannel(int channel, bool enabled) {
    if (channel >= 0 && channel <= 1) {
        logChannels_[channel].enabled.store(enabled);
    }
}
