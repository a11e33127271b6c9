// TransferEvents: what the transfer code tells the engine above it while a download, an inflate
// or a copy runs, and the little it asks back. The driver implements it and turns each call into
// the patcher's notifications. Calls arrive on the worker, the download threads and the copy
// thread, so an implementation must be safe on any of them. The progress channels and file
// activities of those notifications are defined here, below everything that raises them.
#pragma once

#include <cstdint>

#include "patcher/transfer/failure_cause.h"

// Progress channels of ResetProgress and OnProgress.
constexpr int kChannelBoth = 0;
constexpr int kChannelDownload = 1;
constexpr int kChannelDecompress = 2;
constexpr int kChannelOverall = 3;
constexpr int kChannelCrc = 4;
constexpr int kChannelDelta = 6;
constexpr int kChannelCopy = 7;

// The patch-log channel of Log that every line of the engine goes to (the driver's second
// channel, 1, carries nothing the engine writes).
constexpr int kLogChannelEngine = 0;

// File activities of NotifyFile and OnFileStatus.
constexpr int kActivityDownloadStarted = 0;
constexpr int kActivityDecompressing = 1;
constexpr int kActivityCombining = 2;
constexpr int kActivityFinished = 3;
constexpr int kActivityCopying = 4;
constexpr int kActivityCrc = 5;
constexpr int kActivityWaiting = 6;  // the window has a label for it; nothing sends it
// A busy server is waited for before the request is made again: the "file name" is the notice
// the player is shown (ServerBusyText).
constexpr int kActivityServerBusy = 7;

class WorkJournal;

class TransferEvents {
  public:
    // One line on a patch-log channel.
    virtual void Log(const char* text, int channel) = 0;
    // path may be null (no file); only the part after the last separator reaches the player.
    virtual bool NotifyFile(const char* path, int activity) = 0;
    virtual bool NotifyFirstData() = 0;
    virtual bool ResetProgress(int maximum, int channel) = 0;
    virtual bool OnProgress(int percent, int channel) = 0;
    virtual bool ReportError(int code, const char* text) = 0;
    virtual bool OnDiskSpaceShort(uint64_t freeBytes, uint64_t neededBytes, const char* text) = 0;
    virtual bool OnTimeEstimate(int64_t completionTime, int secondsLeft) = 0;
    virtual bool OnInternetOpened() = 0;
    virtual bool OnRequestSent() = 0;
    virtual bool IsCancelled() const = 0;
    // 1 asks for the proxy the environment names; every other type connects directly.
    virtual int GetConnectionType() const = 0;
    // Copies a finished temporary file over its target (the copy step of a file download).
    virtual bool FileCopy(const char* source, const char* destination, int64_t expectedSize) = 0;
    // A reported download failure ends the run: close-out requests, OnStop, cancelled.
    virtual void StopAfterFailure() = 0;
    // The owner's work journal, which lists every work file and install of the transfers.
    virtual WorkJournal& Journal() = 0;
    // The facts behind a failure just reported, for the words the player is shown.
    virtual void NoteFailureCause(const FailureCause&) {}
    // A resumed download took this many bytes from what an earlier run kept: they count as
    // downloaded for the bars, but were not received in this run.
    virtual void OnBytesKept(uint64_t bytes) { (void)bytes; }

  protected:
    ~TransferEvents() = default;
};
