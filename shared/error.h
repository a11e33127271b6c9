// Error log: the one reporting function of the runtime modules. A report may be appended to a log
// file, handed to a display callback, and may stop all further reporting and call a fatal
// handler, as the global flags word says. All state is static and needs no initialisation; with
// the initial flags nothing is shown or written and the first Error stops reporting.
// Single-threaded: the message buffer, the one-shot table and the flags are shared unguarded.
#pragma once

#include <cstdint>

// Message types. Any other value is "Unknown": logged with its prefix, never shown.
constexpr int kMessageError = 1;
constexpr int kMessageWarning = 2;
constexpr int kMessageAsset = 3;
constexpr int kMessageIngame = 4;
constexpr int kMessageDebug = 5;

// Bits of the flags word. Display bits are 0x2 << (type - 1) for types 1 to 5.
constexpr uint32_t kErrorLogEverything = 0x1;
constexpr uint32_t kErrorShowError = 0x2;
constexpr uint32_t kErrorShowWarning = 0x4;
constexpr uint32_t kErrorShowAsset = 0x8;
constexpr uint32_t kErrorShowIngame = 0x10;
constexpr uint32_t kErrorShowDebug = 0x20;
constexpr uint32_t kErrorFatalOnError = 0x40;
constexpr uint32_t kErrorFatalOnWarning = 0x80;
constexpr uint32_t kErrorFatalOnAsset = 0x100;
constexpr uint32_t kErrorStopOnError = 0x1000;
constexpr uint32_t kErrorStopOnWarning = 0x2000;
constexpr uint32_t kErrorStopOnAsset = 0x4000;
constexpr uint32_t kErrorLogErrors = 0x80000;
constexpr uint32_t kErrorLogHeaderWritten = 0x8000000;
constexpr uint32_t kErrorReportingStopped = 0x80000000;
constexpr uint32_t kErrorInitialFlags = 0x42;

// Report option bits; all options are passed on to the display callback unchanged.
constexpr uint32_t kReportShowAlways = 0x2000000;
constexpr uint32_t kReportOneShot = 0x4000000;

// Answers 2 to stop all further reporting.
constexpr int kDisplayAnswerStop = 2;
using ErrorDisplayCallback = int (*)(const char* message, const char* title, int typeCode,
                                     uint32_t options);
using ErrorFatalHandler = void (*)();

// Processes one report: 1 when it was processed, 0 when it was ignored (reporting stopped, no
// message, or a one-shot report already made from the same file name, line and id). sourceFile
// is the reporting module's source path; only its file-name part is recorded. A null title
// stands for text 248 of the text manager.
int ReportMessage(const char* sourceFile, int line, int type, const char* message,
                  const char* title, uint32_t options, int id);

// Appends "file,line: prefix message" to the log file, writing the log header first when it has
// not been written yet. A log file that cannot be opened is skipped silently.
void WriteLogRecord(const char* sourceFile, int line, int type, const char* message);

// "Error - ", "Warning - ", ... and "Unknown - " for any other type.
const char* GetMessagePrefix(int type);

// The host program's settings. A null name counts as empty; names are cut to their buffers
// (259 characters for the log file name).
uint32_t error_GetFlags();
void error_SetFlags(uint32_t flags);
void error_SetDisplayCallback(ErrorDisplayCallback callback);
void error_SetFatalHandler(ErrorFatalHandler handler);
void error_SetLogFileName(const char* fileName);
void error_SetProgramName(const char* programName);
// Back to the state at program start: initial flags, no callback, handler or names, an empty
// one-shot table.
void error_Reset();
