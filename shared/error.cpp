/*
 * Takes each message through a fixed path: ReportMessage drops it if reporting has stopped or a
 * one-shot place was seen before, then logs it, shows it through the callback and applies the stop
 * rules. Settings, callbacks, file names and the one-shot table are file-level variables without
 * locking, so calls must not overlap between threads. Once the stop bit is set, further reports
 * are ignored until the flags are replaced or reset.
 */
#include "shared/error.h"

#include <strings.h>

#include <cstring>

#include "platform/file.h"
#include "shared/str.h"
#include "shared/text.h"

namespace {

const char kErrorSourcePath[] = "shared\\error.cpp";

constexpr int kOneShotCapacity = 512;
constexpr int kOneShotNameSize = 16;
constexpr int kMessageBufferSize = 1024;
constexpr int kErrorTitleTextId = 248;

// Identifies a reporting place by file name, line and id; all three must match for a repeat.
struct OneShot {
    char name[kOneShotNameSize];
    int32_t line;
    int32_t id;
};

// Holds settings and also running state: the bits for "reporting stopped" and "log header written"
// live here too.
uint32_t error_flags = kErrorInitialFlags;
ErrorDisplayCallback error_callback = nullptr;
ErrorFatalHandler error_handler = nullptr;
char error_logFileName[260];
char error_programName[260];
char error_messageBuffer[kMessageBufferSize];
OneShot error_oneShots[kOneShotCapacity];
int error_oneShotCount = 0;

// Answers true when the place was reported before; otherwise remembers it (or wraps the table).
bool IsRepeatedOneShot(const char* sourceFile, int line, int id) {
    // The name is cut to the stored size before comparing, so a long file name is matched in the
    // same form it was saved in.
    char name[kOneShotNameSize];
    str_SafeCopy(name, str_FileNamePart(sourceFile), sizeof name);
    for (int i = 0; i < error_oneShotCount; ++i) {
        const OneShot& entry = error_oneShots[i];
        if (entry.line == line && entry.id == id && strcasecmp(entry.name, name) == 0)
            return true;
    }
    if (error_oneShotCount == kOneShotCapacity) {
        // Passing no options keeps this nested report out of the one-shot check, which would
        // otherwise recurse on the full table. After the wrap every place counts as new again.
        ReportMessage(kErrorSourcePath, 162, kMessageWarning,
                      "Out of room in track one shot error messages - wrapping buffer",
                      "Error Track One Shots", 0, 0);
        error_oneShotCount = 0;
        return false;
    }
    OneShot& entry = error_oneShots[error_oneShotCount++];
    std::memcpy(entry.name, name, sizeof name);
    entry.line = line;
    entry.id = id;
    return false;
}

void StopReporting(bool callHandler) {
    // Set before the handler runs, so anything the handler reports is dropped instead of calling
    // it again.
    error_flags |= kErrorReportingStopped;
    if (callHandler && error_handler)
        error_handler();
}

void ApplyStopRules(int type) {
    struct Rule {
        int type;
        uint32_t stop;
        uint32_t stopAndHandle;
    };
    static const Rule kRules[] = {
        {kMessageError, kErrorStopOnError, kErrorFatalOnError},
        {kMessageWarning, kErrorStopOnWarning, kErrorFatalOnWarning},
        {kMessageAsset, kErrorStopOnAsset, kErrorFatalOnAsset},
    };
    // Plain stops come first, then those that call the handler. With both bits set for a type, the
    // handler still runs, once. Ingame and debug messages have no rule.
    for (const Rule& rule : kRules) {
        if (rule.type == type && (error_flags & rule.stop))
            StopReporting(false);
    }
    for (const Rule& rule : kRules) {
        if (rule.type == type && (error_flags & rule.stopAndHandle))
            StopReporting(true);
    }
}

}  // namespace

const char* GetMessagePrefix(int type) {
    switch (type) {
        case kMessageError:
            return "Error - ";
        case kMessageWarning:
            return "Warning - ";
        case kMessageAsset:
            return "Asset - ";
        case kMessageIngame:
            return "Ingame - ";
        case kMessageDebug:
            return "Debug - ";
        default:
            return "Unknown - ";
    }
}

void WriteLogRecord(const char* sourceFile, int line, int type, const char* message) {
    // Without a file name, logging is off.
    if (error_logFileName[0] == '\0')
        return;
    // The first record recreates the file with "w+", discarding an older log; later ones append.
    // If that open fails, the bit stays clear and the next record tries again.
    if (!(error_flags & kErrorLogHeaderWritten)) {
        platform::File header;
        if (header.Open(error_logFileName, "w+")) {
            header.Printf("Error Log initalized for %s on %s\n", error_programName,
                          str_CurrentTime());
            header.Close();
            error_flags |= kErrorLogHeaderWritten;
        }
    }
    platform::File log;
    if (!log.Open(error_logFileName, "a+"))
        return;
    log.Printf("%s,%d: %s%s\n", str_FileNamePart(sourceFile ? sourceFile : ""), line,
               GetMessagePrefix(type), message);
    log.Close();
}

// Answers 1 when the message was processed, even if no log or callback took it, and 0 when it was
// dropped.
int ReportMessage(const char* sourceFile, int line, int type, const char* message,
                  const char* title, uint32_t options, int id) {
    if ((error_flags & kErrorReportingStopped) || !message)
        return 0;
    if (!sourceFile)
        sourceFile = "";
    // Tested before logging and the stop rules, so a repeat has no effect at all. Reports without
    // the option never touch the table.
    if ((options & kReportOneShot) && IsRepeatedOneShot(sourceFile, line, id))
        return 0;

    if (!title)
        title = text_Get(kErrorTitleTextId);
    if ((error_flags & kErrorLogEverything) ||
        ((error_flags & kErrorLogErrors) && type == kMessageError)) {
        WriteLogRecord(sourceFile, line, type, message);
    }
    str_SafeCopy(error_messageBuffer, message, sizeof error_messageBuffer);

    const bool knownType = type >= kMessageError && type <= kMessageDebug;
    // The show bits follow the order of the types: type 1 uses kErrorShowError itself, type 3 the
    // bit two places higher. An unknown type can be logged but is never shown, not even with
    // kReportShowAlways.
    const uint32_t displayBit = knownType ? kErrorShowError << (type - 1) : 0;
    if (knownType && ((error_flags & displayBit) || (options & kReportShowAlways)) &&
        error_callback) {
        if (error_callback(error_messageBuffer, title, type, options) == kDisplayAnswerStop) {
            StopReporting(true);
        }
    }
    // Comes last, so the message that trips a rule has already been logged and shown.
    ApplyStopRules(type);
    return 1;
}

uint32_t error_GetFlags() {
    return error_flags;
}
void error_SetFlags(uint32_t flags) {
    // Replaces the state bits as well. Leaving out the stop bit resumes reporting; leaving out the
    // header bit makes the next record start the log file afresh.
    error_flags = flags;
}
void error_SetDisplayCallback(ErrorDisplayCallback callback) {
    error_callback = callback;
}
void error_SetFatalHandler(ErrorFatalHandler handler) {
    error_handler = handler;
}
void error_SetLogFileName(const char* fileName) {
    str_SafeCopy(error_logFileName, fileName, sizeof error_logFileName);
}
void error_SetProgramName(const char* programName) {
    str_SafeCopy(error_programName, programName, sizeof error_programName);
}

void error_Reset() {
    error_flags = kErrorInitialFlags;
    error_callback = nullptr;
    error_handler = nullptr;
    error_logFileName[0] = '\0';
    error_programName[0] = '\0';
    error_messageBuffer[0] = '\0';
    // Old entries may stay in the table, because lookups go no further than the count.
    error_oneShotCount = 0;
}
