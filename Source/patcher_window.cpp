/*
 * Turns the patch engine's callbacks into state that a dialog can read. A callback stores its
 * values in atomics, or text under textMutex_, and most then post kMessagePatcherUpdate to the
 * current window. That message carries no values, so whoever handles it reads the latest state
 * from the fields, and several posts may show the same state. The current window, the registered
 * PatcherWindow and the front-end result are process-wide and live outside the object.
 */
#include "Source/patcher_window.h"

#include <cstdio>

namespace {

std::atomic<platform::WindowHandle> currentWindow{platform::kNoWindow};
std::atomic<PatcherWindow*> processPatcher{nullptr};
std::atomic<int> frontEndResult{0};

}  // namespace

platform::WindowHandle GetCurrentWindow() {
    return currentWindow.load();
}

void SetCurrentWindow(platform::WindowHandle window) {
    currentWindow.store(window);
}

PatcherWindow* GetProcessPatcher() {
    return processPatcher.load();
}

int GetFrontEndResult() {
    return frontEndResult.load();
}

void SetFrontEndResult(int result) {
    frontEndResult.store(result);
}

PatcherWindow::PatcherWindow() {
    processPatcher.store(this);
    // A new run starts at 0, left early, until something sets another result; the value outlives
    // this object.
    SetFrontEndResult(0);
}

PatcherWindow::~PatcherWindow() {
    // The stop flag goes first so that the wait can end, and the wait comes before the members go,
    // since callbacks write to them.
    keepRunning.store(false);
    WaitUntilIdle();
    // The exchange clears the registration only if it still names this object; a PatcherWindow
    // registered later stays. It needs a variable because a failed exchange overwrites the
    // expected value.
    PatcherWindow* self = this;
    processPatcher.compare_exchange_strong(self, nullptr);
}

bool PatcherWindow::Post() const {
    // Without a dialog there is nobody to redraw; a post to no window would land in the
    // posting thread's own queue, which no one pumps.
    const platform::WindowHandle window = GetCurrentWindow();
    if (window != platform::kNoWindow) {
        platform::PostMessage(window, kMessagePatcherUpdate, 0, 0);
    }
    return true;
}

void PatcherWindow::StoreText(char* field, const char* text) {
    platform::MutexLock lock(textMutex_);
    // Text longer than kTextSize - 1 characters is cut and still terminated; null is stored as
    // empty text.
    std::snprintf(field, kTextSize, "%s", text != nullptr ? text : "");
}

std::string PatcherWindow::GetMessage() const {
    platform::MutexLock lock(textMutex_);
    return message_;
}

std::string PatcherWindow::GetFileName() const {
    platform::MutexLock lock(textMutex_);
    return fileName_;
}

void PatcherWindow::SetMessage(const char* text) {
    StoreText(message_, text);
}

bool PatcherWindow::OnFileStatus(const char* fileName, int activity) {
    StoreText(fileName_, fileName);
    fileActivity.store(activity);
    if (activity == kActivityServerBusy) {
        checkStep.store(kCheckServerBusy);
    }
    return Post();
}

bool PatcherWindow::ResetTimeEstimate() {
    completionTime.store(0);
    secondsLeft.store(0);
    return true;
}

bool PatcherWindow::OnPatchComplete() {
    completed.store(1);
    return true;
}

bool PatcherWindow::OnStop() {
    keepRunning.store(false);
    return true;
}

bool PatcherWindow::ReportError(int code, const char* text) {
    // The text is stored before the code, so a reader that sees the new code also finds its
    // message.
    StoreText(message_, text);
    errorCode.store(code);
    return Post();
}

bool PatcherWindow::ReportErrorAlt(int code, const char* text) {
    return ReportError(code, text);
}

bool PatcherWindow::OnTimeEstimate(int64_t completion, int left) {
    completionTime.store(completion);
    secondsLeft.store(left);
    return Post();
}

bool PatcherWindow::RequestRestart(const char* path, int) {
    // The path travels in message_, replacing any earlier message, and is in place before the flag
    // is raised.
    StoreText(message_, path);
    restartPending.store(1);
    Post();
    return false;
}

bool PatcherWindow::OnInternetOpened() {
    checkStep.store(kCheckConnecting);
    return Post();
}

bool PatcherWindow::OnRequestSent() {
    checkStep.store(kCheckAwaitingAnswer);
    return Post();
}

bool PatcherWindow::OnFirstData() {
    checkStep.store(kCheckReceiving);
    return Post();
}

bool PatcherWindow::ResetProgress(int maximum, int channel) {
    switch (channel) {
        case kChannelBoth:
            checkStep.store(kCheckScanning);
            filePercent.store(0);
            fileMaximum.store(maximum);
            overallMaximum.store(maximum);
            overallPercent.store(0);
            break;
        case kChannelDownload:
            filePercent.store(0);
            fileMaximum.store(maximum);
            break;
        case kChannelOverall:
            overallMaximum.store(maximum);
            overallPercent.store(0);
            break;
        // Other channels, decompress and copy among them, reset nothing here but still post.
        default:
            break;
    }
    return Post();
}

bool PatcherWindow::OnProgress(int percent, int channel) {
    switch (channel) {
        case kChannelBoth:
            filePercent.store(percent);
            overallPercent.store(percent);
            break;
        case kChannelDownload:
        case kChannelDecompress:
        case kChannelCopy:
            // The three per-file stages share one value: a copy at 10 after a download at 100
            // takes filePercent back to 10 and leaves overallPercent alone.
            filePercent.store(percent);
            break;
        case kChannelOverall:
            overallPercent.store(percent);
            break;
        default:
            break;
    }
    uint32_t downloaded = 0;
    uint32_t toDownload = 0;
    uint32_t decompressed = 0;
    uint32_t toDecompress = 0;
    // When no totals are given, the earlier byte counts stay.
    if (GetTransferTotals(&downloaded, &toDownload, &decompressed, &toDecompress)) {
        bytesDownloaded.store(downloaded);
        bytesToDownload.store(toDownload);
        bytesDecompressed.store(decompressed);
        bytesToDecompress.store(toDecompress);
    }
    return Post();
}
