// Source/patcher_window.h: PatcherWindow, the front end's Patcher. It keeps each
// notification in fields and posts kMessagePatcherUpdate to the current window, whose dialog
// procedure then redraws from the fields on the dialog thread. Notifications arrive on the
// engine's threads: the numeric fields are std::atomic, and the two texts are guarded by one
// mutex (a text is written before the code that announces it, so a reader that sees the code
// sees the text). Also holds the process-wide front-end state that the window needs: the
// current window, the process's patcher and the front-end result.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "patcher/core/patcher.h"
#include "platform/mutex.h"
#include "platform/window.h"

// The one message between the engine's threads and the dialog thread; both parameters 0.
constexpr uint32_t kMessagePatcherUpdate = platform::kMessageUser + 1;

class PatcherWindow;

// The dialog most recently shown; every post of a PatcherWindow goes there (none while 0).
platform::WindowHandle GetCurrentWindow();
void SetCurrentWindow(platform::WindowHandle window);
// The single patcher of the process, registered by the PatcherWindow constructor.
PatcherWindow* GetProcessPatcher();
// 0 left early, 1 finished, 2 declined or failed after the check.
int GetFrontEndResult();
void SetFrontEndResult(int result);

class PatcherWindow : public Patcher {
  public:
    static constexpr size_t kTextSize = 260;

    // Sets keep running, registers itself as the process's patcher, resets the front-end
    // result to 0.
    PatcherWindow();
    // Clears keep running and waits until the engine is idle before the fields go away.
    ~PatcherWindow() override;

    bool OnFileStatus(const char* fileName, int activity) override;
    bool ResetTimeEstimate() override;
    bool OnPatchComplete() override;
    bool OnStop() override;
    bool ReportError(int code, const char* text) override;
    bool ReportErrorAlt(int code, const char* text) override;
    bool OnTimeEstimate(int64_t completionTime, int secondsLeft) override;
    // Keeps the path for a restart at the end of the run; false, so the sender does not stop.
    bool RequestRestart(const char* path, int patcherFlag) override;
    bool ResetProgress(int maximum, int channel) override;
    bool OnProgress(int percent, int channel) override;
    bool OnInternetOpened() override;
    bool OnRequestSent() override;
    bool OnFirstData() override;

    // What the check is doing (checkStep), for the checking dialog's wait line.
    static constexpr int kCheckStarting = 0;
    static constexpr int kCheckConnecting = 1;
    static constexpr int kCheckAwaitingAnswer = 2;
    static constexpr int kCheckReceiving = 3;
    static constexpr int kCheckScanning = 4;
    static constexpr int kCheckServerBusy = 5;  // the file name field holds the busy notice

    // Copies of the texts (at most 259 characters each).
    std::string GetMessage() const;
    std::string GetFileName() const;
    void SetMessage(const char* text);

    std::atomic<bool> keepRunning{true};
    std::atomic<int> restartPending{0};
    std::atomic<int> completed{0};
    std::atomic<int> questionAnswer{0};
    std::atomic<int> checkStep{kCheckStarting};
    std::atomic<int> fileActivity{0};
    std::atomic<int64_t> completionTime{0};  // calendar seconds; 0 = none
    std::atomic<int> secondsLeft{0};
    std::atomic<int> filePercent{0};
    std::atomic<int> fileMaximum{0};
    std::atomic<int> overallPercent{0};
    std::atomic<int> overallMaximum{0};
    std::atomic<int> errorCode{0};  // non-zero: an error was reported
    std::atomic<int> bytesPerSecond{0};
    std::atomic<int> elapsedSeconds{0};
    std::atomic<uint32_t> bytesDownloaded{0};
    std::atomic<uint32_t> bytesToDownload{0};
    std::atomic<uint32_t> bytesDecompressed{0};
    std::atomic<uint32_t> bytesToDecompress{0};

  private:
    bool Post() const;
    void StoreText(char* field, const char* text);

    mutable platform::Mutex textMutex_;
    char message_[kTextSize] GUARDED_BY(textMutex_) = {};
    char fileName_[kTextSize] GUARDED_BY(textMutex_) = {};
};
