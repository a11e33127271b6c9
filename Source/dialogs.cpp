/*
 * Lays out the three dialogs, fills them from the running patcher and formats what they show.
 * CreateDialogWindow pairs a template with its procedure, has the renderer make the controls and
 * then sends the init message, which sets the starting texts. Once CenterAndShow has made a dialog
 * current, its caller loops on PumpMessages, which brings patcher updates, timer ticks and button
 * presses to the procedures. These read the patcher's counters and write to the renderer by
 * control id. The renderer, the pending release text and the check's start tick are shared between
 * calls, without locks, on the dialog thread.
 */
#include "Source/dialogs.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>

#include "Source/art.h"
#include "Source/patcher_window.h"
#include "Source/texts.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "shared/file.h"
#include "shared/mem.h"
#include "shared/text.h"

namespace {

using platform::WindowHandle;
using platform::ui::Control;
using platform::ui::ControlKind;
using platform::ui::ControlRole;
using platform::ui::DialogTemplate;

// The cap on messages per pass keeps a burst of posted updates from holding off the renderer's
// input, which PumpMessages takes first.
constexpr int kPumpLimit = 5;
constexpr uint32_t kPumpSleepMillis = 10;
constexpr int kCaptionText = 261;
constexpr char kEstimatingText[] = "Estimating...";

std::unique_ptr<platform::ui::Renderer> renderer;  // dialog thread only
std::string releaseChangeText;                     // dialog thread only: for the next change log
uint32_t checkingShownAt = 0;                      // dialog thread only: tick of the check's start

// Id -1 is for controls that are not addressed again. Several pictures in one dialog share it, so
// it cannot be used to find one.
Control Make(int id, ControlKind kind, int x, int y, int width, int height, std::string text = "",
             ControlRole role = ControlRole::Plain, platform::ui::Image image = nullptr) {
    Control control;
    control.id = id;
    control.kind = kind;
    control.role = role;
    control.x = x;
    control.y = y;
    control.width = width;
    control.height = height;
    control.text = std::move(text);
    control.image = image;
    return control;
}

// The bar lies inside the status box, its rows 66 to 80 within 50 to 92, so the box's caption,
// rewritten with the percentage at each update, reads as the bar's own.
DialogTemplate CheckingTemplate() {
    DialogTemplate dialog{kDialogChecking, "Checking for Updates", 243, 142, {}};
    dialog.controls = {
        Make(kControlBanner, ControlKind::Picture, 3, 4, 236, 35, "", ControlRole::Plain,
             BannerImage()),
        Make(kControlStatus, ControlKind::GroupBox, 7, 50, 229, 42, "", ControlRole::Status),
        Make(kControlCheckingBar, ControlKind::ProgressBar, 16, 66, 211, 14),
        Make(kControlCheckingDetail, ControlKind::Static, 7, 98, 229, 10),
        Make(kControlCancel, ControlKind::PushButton, 96, 116, 50, 14, "Cancel",
             ControlRole::Cancel),
    };
    return dialog;
}

// Two columns of frames, 121 units wide, start at 7 and 133; the right one ends at 254, which
// leaves the same margin of 7 in a width of 261. A frame and its contents are tied by coordinates
// alone, so they have to be moved together. InitPatchDialog and the first update overwrite most
// captions, but "CPS" stays as written here.
DialogTemplate PatchTemplate() {
    DialogTemplate dialog{kDialogPatch, "Crownfall Patcher", 261, 319, {}};
    dialog.controls = {
        Make(-1, ControlKind::Picture, 12, 4, 236, 35, "", ControlRole::Plain, BannerImage()),
        Make(kControlTimeLeftFrame, ControlKind::GroupBox, 7, 44, 121, 27, "Time Left"),
        Make(kControlTimeLeft, ControlKind::Static, 15, 56, 105, 10),
        Make(kControlCompletionFrame, ControlKind::GroupBox, 133, 44, 121, 27, "Completion Time"),
        Make(kControlCompletionTime, ControlKind::Static, 141, 56, 105, 10, "Complete Time"),
        Make(kControlStatusFrame, ControlKind::GroupBox, 7, 75, 247, 27, "Status"),
        Make(kControlStatus, ControlKind::Static, 15, 87, 231, 10, "", ControlRole::Status),
        Make(kControlProgressFrame, ControlKind::GroupBox, 7, 106, 247, 74, "Progress"),
        Make(kControlFileCaption, ControlKind::Static, 15, 118, 231, 9, "Current File"),
        Make(kControlFileBar, ControlKind::ProgressBar, 15, 129, 231, 12),
        Make(kControlOverallCaption, ControlKind::Static, 15, 148, 231, 9, "Overall"),
        Make(kControlOverallBar, ControlKind::ProgressBar, 15, 159, 231, 12),
        Make(kControlBytesLeftFrame, ControlKind::GroupBox, 7, 184, 121, 27, "Bytes Left"),
        Make(kControlBytesLeft, ControlKind::Static, 15, 196, 105, 10),
        Make(kControlRateFrame, ControlKind::GroupBox, 133, 184, 121, 27, "CPS"),
        Make(kControlRate, ControlKind::Static, 141, 196, 105, 10),
        Make(kControlPublisherFrame, ControlKind::GroupBox, 7, 216, 121, 72, "Published By:"),
        Make(-1, ControlKind::Picture, 30, 232, 75, 48, "", ControlRole::Plain,
             PublisherLogoImage()),
        Make(kControlDeveloperFrame, ControlKind::GroupBox, 133, 216, 121, 72, "Developed By:"),
        Make(-1, ControlKind::Picture, 156, 232, 75, 48, "", ControlRole::Plain,
             DeveloperLogoImage()),
        Make(kControlCancel, ControlKind::PushButton, 105, 297, 50, 14, "Cancel",
             ControlRole::Cancel),
    };
    return dialog;
}

// Only the title and the log itself are filled in later; the frame's caption and the OK label keep
// the words given here.
DialogTemplate ChangesTemplate() {
    DialogTemplate dialog{kDialogChanges, "Changes", 251, 279, {}};
    dialog.controls = {
        Make(-1, ControlKind::Picture, 7, 4, 236, 35, "", ControlRole::Plain, BannerImage()),
        Make(kControlChangesFrame, ControlKind::GroupBox, 7, 43, 237, 207, "Changes"),
        Make(kControlChangeLog, ControlKind::EditBox, 14, 55, 223, 189, "", ControlRole::ChangeLog),
        Make(kControlOk, ControlKind::PushButton, 100, 258, 50, 14, "OK", ControlRole::Accept),
    };
    return dialog;
}

void SetText(WindowHandle window, int control, const std::string& text) {
    GetRenderer().SetControlText(window, control, text);
}

// For 42 the caption is the text followed by " (42%)". One longer than 299 characters is cut to
// fit the buffer.
std::string PercentCaption(int textId, int percent) {
    char caption[300];
    std::snprintf(caption, sizeof(caption), "%s (%d%%)", FrontEndText(textId), percent);
    return caption;
}

// Cancel stops the engine and waits for it; closing the window only posts the quit message,
// so a patch keeps downloading.
void CancelOrClose(uint32_t message, uintptr_t command) {
    if (message == platform::kMessageCommand && command == kControlCancel) {
        // With no patcher there is nothing to stop, and the quit message is posted all the same.
        if (PatcherWindow* patcher = GetProcessPatcher()) {
            patcher->Cancel(kFlagWait);
        }
        platform::PostQuitMessage(0);
    } else if (message == platform::kMessageClose) {
        platform::PostQuitMessage(0);
    }
}

void ShowCheckingDetail(WindowHandle window, const PatcherWindow& patcher) {
    // Rounded down to whole seconds: 12,999 ms after the init message still shows 12.
    const int seconds = static_cast<int>((platform::GetTickCount() - checkingShownAt) / 1000);
    // The bound the player is promised: the check's limit and the up to 3 s a transfer may
    // take to notice it, in whole seconds.
    const int limit = static_cast<int>((Patcher::CheckLimitMillis() + 3000) / 1000);
    const int step = patcher.checkStep.load();
    // A busy server's notice says itself how long the wait is.
    SetText(window, kControlCheckingDetail,
            step == PatcherWindow::kCheckServerBusy ? patcher.GetFileName()
                                                    : CheckingDetailText(step, seconds, limit));
}

intptr_t CheckingProcedure(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t) {
    if (message == kMessageInitDialog) {
        GetRenderer().SetTitle(window, FrontEndText(570));
        GetRenderer().SetProgress(window, kControlCheckingBar, 0);
        SetText(window, kControlCancel, FrontEndText(1));
        checkingShownAt = platform::GetTickCount();
        // The tick rewrites the wait line even while no patcher update arrives, so its seconds
        // keep counting.
        platform::SetTimer(window, kCheckingTimer, kRateTimerMillis);
    } else if (message == kMessagePatcherUpdate) {
        PatcherWindow* patcher = GetProcessPatcher();
        if (patcher == nullptr) {
            return 0;
        }
        const int percent = patcher->overallPercent.load();
        GetRenderer().SetProgress(window, kControlCheckingBar, percent);
        SetText(window, kControlStatus, PercentCaption(570, percent));
        ShowCheckingDetail(window, *patcher);
    } else if (message == platform::kMessageTimer && wParam == kCheckingTimer) {
        if (const PatcherWindow* patcher = GetProcessPatcher()) {
            ShowCheckingDetail(window, *patcher);
        }
    } else {
        CancelOrClose(message, wParam);
    }
    return 0;
}

// "STATUS" becomes "Status", in the text table itself when the text comes from there.
std::string CapitalisedStatusCaption() {
    // FrontEndText may answer with the table's own storage or with other text. Comparing the two
    // pointers below tells which, and only the table's storage is rewritten.
    const char* shown = FrontEndText(322);
    char* table = text_Find(322);
    std::string caption = shown;
    for (size_t i = 0; i < caption.size(); ++i) {
        // Without the cast a byte above 127 could reach toupper or tolower as a negative value,
        // for which they are undefined.
        const unsigned char c = static_cast<unsigned char>(caption[i]);
        caption[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    if (table == shown) {
        // Changing case byte by byte keeps the length, so the text and its terminator fit exactly
        // where the old ones stood.
        std::memcpy(table, caption.c_str(), caption.size() + 1);
    }
    return caption;
}

// The bytes left, the rate and the two bar captions are left to UpdatePatchDialog. Both time
// fields are emptied, which also removes the template's "Complete Time" until there is an
// estimate.
void InitPatchDialog(WindowHandle window) {
    platform::ui::Renderer& draw = GetRenderer();
    draw.SetTitle(window, FrontEndText(1749));
    draw.SetProgress(window, kControlFileBar, 0);
    draw.SetProgress(window, kControlOverallBar, 0);
    SetText(window, kControlCancel, FrontEndText(1));
    SetText(window, kControlTimeLeftFrame, FrontEndText(562));
    SetText(window, kControlCompletionFrame, FrontEndText(563));
    SetText(window, kControlBytesLeftFrame, FrontEndText(265));
    SetText(window, kControlStatusFrame, CapitalisedStatusCaption());
    SetText(window, kControlTimeLeft, "");
    SetText(window, kControlCompletionTime, "");
    SetText(window, kControlProgressFrame, FrontEndText(1748));
    SetText(window, kControlPublisherFrame, FrontEndText(1750));
    SetText(window, kControlDeveloperFrame, FrontEndText(1751));
}

// The counters are loaded one after another, so the values shown together may come from slightly
// different moments. A completion time or rate of 0 leaves the field as it was instead of showing
// a zero.
void UpdatePatchDialog(WindowHandle window, PatcherWindow& patcher) {
    platform::ui::Renderer& draw = GetRenderer();
    const int filePercent = patcher.filePercent.load();
    SetText(window, kControlFileCaption, PercentCaption(1413, filePercent));
    draw.SetProgress(window, kControlFileBar, filePercent);
    const int overallPercent = patcher.overallPercent.load();
    SetText(window, kControlOverallCaption, PercentCaption(1747, overallPercent));
    draw.SetProgress(window, kControlOverallBar, overallPercent);
    const int64_t completion = patcher.completionTime.load();
    // Non-zero seconds are shown as a duration. With 0 seconds and no completion time the
    // estimating text appears; with 0 seconds but a known completion time, the last text stays.
    if (const int left = patcher.secondsLeft.load(); left != 0) {
        SetText(window, kControlTimeLeft, FormatDuration(left));
    } else if (completion == 0) {
        // The estimator answers only once it has learnt the run's speeds.
        SetText(window, kControlTimeLeft, kEstimatingText);
    }
    if (completion != 0) {
        SetText(window, kControlCompletionTime, FormatClockTime(static_cast<time_t>(completion)));
    }
    const uint32_t left = patcher.bytesToDownload.load() - patcher.bytesDownloaded.load();
    SetText(window, kControlBytesLeft, FormatBytes(left));
    if (const int rate = patcher.bytesPerSecond.load(); rate != 0) {
        SetText(window, kControlRate, FormatBytes(rate));
    }
    const int activity = patcher.fileActivity.load();
    std::string status = ActivityLabel(activity);
    status += ": ";
    // Waiting and a busy server share one label, but only plain waiting leaves the name off, so
    // its line ends after the colon.
    if (activity != kActivityWaiting) {
        status += patcher.GetFileName();
    }
    SetText(window, kControlStatus, status);
}

intptr_t PatchProcedure(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t) {
    if (message == kMessageInitDialog) {
        InitPatchDialog(window);
    } else if (message == kMessagePatcherUpdate) {
        if (PatcherWindow* patcher = GetProcessPatcher()) {
            UpdatePatchDialog(window, *patcher);
        }
    } else if (message == platform::kMessageTimer && wParam == kRateTimer) {
        if (PatcherWindow* patcher = GetProcessPatcher()) {
            // Only what came over the network in this run: bytes a resumed download took from
            // an earlier run's part arrive at disk speed.
            const int elapsed = patcher->elapsedSeconds.fetch_add(1) + 1;
            // The second count has already been raised by this tick, so with AskAndPatch starting
            // it at 0 the division below has a divisor of at least 1.
            const uint64_t downloaded = patcher->bytesDownloaded.load();
            // The minimum keeps the unsigned subtraction from wrapping while the download count is
            // below the kept bytes. With 5,000,000 downloaded, 1,000,000 of them kept and 10 s
            // elapsed, the rate is 400,000.
            const uint64_t kept = std::min(downloaded, patcher->GetBytesKept());
            // This is the average since the patch began, not the speed of the last second. It
            // reaches the dialog with the next patcher update.
            patcher->bytesPerSecond.store(
                static_cast<int>((downloaded - kept) / static_cast<uint64_t>(elapsed)));
        }
    } else {
        CancelOrClose(message, wParam);
    }
    return 0;
}

void InitChangesDialog(WindowHandle window) {
    GetRenderer().SetTitle(window, FrontEndText(561));
    if (!releaseChangeText.empty()) {
        std::string text = releaseChangeText;
        // ChangeLogDisplayText drops what follows the last line feed, so without this the final
        // line of the release text would be lost.
        if (text.back() != '\n') {
            text += '\n';
        }
        SetText(window, kControlChangeLog, ChangeLogDisplayText(text.data(), text.size()));
        return;
    }
    void* buffer = nullptr;
    const size_t length = LoadFile("changelog.txt", &buffer, 1);
    if (length > 0 && buffer != nullptr) {
        SetText(window, kControlChangeLog,
                ChangeLogDisplayText(static_cast<const char*>(buffer), length));
    } else {
        SetText(window, kControlChangeLog, FrontEndText(560));
    }
    // Tested apart from the length, since a buffer may have been set even when the fallback text
    // was shown.
    if (buffer != nullptr) {
        mem_Free(__FILE__, __LINE__, buffer);
    }
}

intptr_t ChangesProcedure(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t) {
    if (message == kMessageInitDialog) {
        InitChangesDialog(window);
    } else if ((message == platform::kMessageCommand && wParam == kControlOk) ||
               message == platform::kMessageClose) {
        // This ends the loop in ShowChangeLog, which runs only while its dialog is the current
        // window.
        SetCurrentWindow(platform::kNoWindow);
        platform::PostQuitMessage(0);
    }
    return 0;
}

}  // namespace

// The reference is good only until SetRenderer or ReleaseRenderer runs, so fetch it anew rather
// than storing it.
platform::ui::Renderer& GetRenderer() {
    if (!renderer) {
        renderer = platform::ui::CreateRenderer();
    }
    return *renderer;
}

// Destroys the renderer held before. Passing null has the effect of ReleaseRenderer: the next
// GetRenderer creates one.
void SetRenderer(std::unique_ptr<platform::ui::Renderer> replacement) {
    renderer = std::move(replacement);
}

void ReleaseRenderer() {
    renderer.reset();
}

// The templates are built on the first call and kept for the rest of the process, so callers may
// hold the pointer. An unknown id gives null.
const DialogTemplate* FindDialogTemplate(int resource) {
    static const std::map<int, DialogTemplate> kTemplates = {
        {kDialogChecking, CheckingTemplate()},
        {kDialogPatch, PatchTemplate()},
        {kDialogChanges, ChangesTemplate()},
    };
    auto found = kTemplates.find(resource);
    return found != kTemplates.end() ? &found->second : nullptr;
}

WindowHandle CreateDialogWindow(int resource) {
    const DialogTemplate* layout = FindDialogTemplate(resource);
    if (layout == nullptr) {
        return platform::kNoWindow;
    }
    // The last case needs no test, as the template lookup has already turned away every id but the
    // three.
    platform::WindowProcedure procedure = resource == kDialogChecking ? CheckingProcedure
                                          : resource == kDialogPatch  ? PatchProcedure
                                                                      : ChangesProcedure;
    const WindowHandle window = platform::CreateWindow(std::move(procedure));
    if (window == platform::kNoWindow) {
        return platform::kNoWindow;
    }
    // The window is destroyed here when its controls cannot be made, so a caller that gets
    // kNoWindow has nothing to clean up.
    if (!GetRenderer().CreateDialog(window, *layout)) {
        platform::DestroyWindow(window);
        return platform::kNoWindow;
    }
    // Sent rather than posted, so the procedure has finished before this function returns.
    // ShowChangeLog depends on that: it clears the release text right after the call.
    platform::SendMessage(window, kMessageInitDialog, 0, 0);
    return window;
}

// The current window is cleared first, so that it does not go on naming a destroyed one. The
// renderer then drops its dialog while the handle still exists, in the reverse order of creation.
void DestroyDialogWindow(WindowHandle window) {
    if (GetCurrentWindow() == window) {
        SetCurrentWindow(platform::kNoWindow);
    }
    GetRenderer().DestroyDialog(window);
    platform::DestroyWindow(window);
}

void CenterAndShow(WindowHandle window) {
    GetRenderer().Show(window);
    SetCurrentWindow(window);
}

// The sleep keeps a waiting loop from occupying a whole processor, and it also sets the pace for
// callers that count passes: the 15 passes of ShowCheckFinished last at least about 150 ms.
void PumpMessages() {
    GetRenderer().ProcessEvents();
    platform::DispatchPending(kPumpLimit);
    platform::Sleep(kPumpSleepMillis);
}

void ShowMessage(const char* text) {
    GetRenderer().Tell(FrontEndText(kCaptionText), text != nullptr ? text : "");
}

// Anything other than a plain Yes counts as no.
bool AskYesNo(const char* text) {
    return GetRenderer().Ask(FrontEndText(kCaptionText), text) == platform::ui::Answer::Yes;
}

void ShowChangeLog(const std::string& releaseText) {
    releaseChangeText = releaseText;
    const WindowHandle window = CreateDialogWindow(kDialogChanges);
    releaseChangeText.clear();
    if (window == platform::kNoWindow) {
        ShowMessage("Couldn't create Main Window");
        return;
    }
    // Has to come before the loop: it makes the dialog current, and without that the loop would
    // end at once.
    CenterAndShow(window);
    while (GetCurrentWindow() == window) {
        PumpMessages();
    }
    DestroyDialogWindow(window);
}

// The limits are exclusive, so a count exactly on one keeps the smaller unit: 1024 gives "1024",
// 1536 gives "1.50 kb" and 1,048,576 gives "1024.00 kb". Zero and negative counts take the last
// branch and print as plain numbers.
std::string FormatBytes(int64_t count) {
    char text[64];
    if (count > (int64_t{1} << 30)) {
        std::snprintf(text, sizeof(text), "%2.2f gb", static_cast<double>(count) / (1 << 30));
    } else if (count > (int64_t{1} << 20)) {
        std::snprintf(text, sizeof(text), "%2.2f mb", static_cast<double>(count) / (1 << 20));
    } else if (count > 1024) {
        std::snprintf(text, sizeof(text), "%2.2f kb", static_cast<double>(count) / 1024);
    } else {
        std::snprintf(text, sizeof(text), "%d", static_cast<int32_t>(count & 0xffffffff));
    }
    return text;
}

namespace {

// Changes the caller's buffer in place. It serves formats whose only blanks are the padding of
// "%2d", since a blank between words would become a zero too.
std::string BlanksToZeros(char* text) {
    for (char* c = text; *c; ++c) {
        if (*c == ' ') {
            *c = '0';
        }
    }
    return text;
}

}  // namespace

// 3725 seconds split into 1, 2 and 5, are padded to " 1: 2: 5" and come out as "01:02:05". Hours
// are not wrapped into days, so 90,000 seconds give "25:00:00".
std::string FormatDuration(int seconds) {
    char text[32];
    std::snprintf(text, sizeof(text), "%2d:%2d:%2d", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    return BlanksToZeros(text);
}

std::string FormatClockTime(time_t calendarTime) {
    struct tm local = {};
    localtime_r(&calendarTime, &local);
    // On the twelve-hour clock both 0 and 12 show as 12: five past midnight is "12:05:00am", and
    // 13:05 is "01:05:00pm".
    const int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    char text[32];
    std::snprintf(text, sizeof(text), "%2d:%2d:%2d%2s", hour, local.tm_min, local.tm_sec,
                  local.tm_hour < 12 ? "am" : "pm");
    return BlanksToZeros(text);
}

// Several activities may share a text, so the id cannot be turned back into an activity: waiting
// and a busy server both give 569.
int ActivityLabelId(int activity) {
    switch (activity) {
        case kActivityDecompressing:
            return 565;
        case kActivityCombining:
            return 304;
        case kActivityFinished:
            return 567;
        case kActivityCopying:
            return 564;
        case kActivityCrc:
            return 568;
        case kActivityWaiting:
        case kActivityServerBusy:
            return 569;
        default:  // kActivityDownloadStarted and any other value
            return 566;
    }
}

const char* ActivityLabel(int activity) {
    return FrontEndText(ActivityLabelId(activity));
}

// The three steps that wait on the server show the time: awaiting the answer with 5 and 33 gives
// "Waiting for the list of updates... 5 s (at most 33 s)". Scanning ignores both numbers, and an
// unknown step gives an empty line.
std::string CheckingDetailText(int step, int seconds, int limitSeconds) {
    const char* waiting = nullptr;
    switch (step) {
        case PatcherWindow::kCheckConnecting:
            waiting = "Connecting to the update server";
            break;
        case PatcherWindow::kCheckAwaitingAnswer:
            waiting = "Waiting for the list of updates";
            break;
        case PatcherWindow::kCheckReceiving:
            waiting = "Receiving the list of updates";
            break;
        case PatcherWindow::kCheckScanning:
            return "Comparing the game's files with the update";
        default:
            return "";
    }
    char text[160];
    std::snprintf(text, sizeof text, "%s... %d s (at most %d s)", waiting, seconds, limitSeconds);
    return text;
}

// The length alone bounds the scan, so the data needs no terminator. "a\nb" becomes "a\r\n",
// without the b, and input with no line feed gives an empty text.
std::string ChangeLogDisplayText(const char* data, size_t length) {
    std::string text;
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        if (data[i] == '\n') {
            text.append(data + start, i - start);
            text += "\r\n";
            start = i + 1;
        }
    }
    return text;
}

// With "1.50", the text "Get %s MB. Start now?" becomes "Get 1.50 MB." and, on a new line, "Start
// now?". The size is put in by search and replace, so other percent signs stay as they are.
std::string DownloadQuestion(const char* questionText, const char* sizeText) {
    std::string question = questionText;
    const size_t placeholder = question.find("%s");
    if (placeholder != std::string::npos) {
        question.replace(placeholder, 2, sizeText);
    }
    // Cut after the size is in, so that its length counts, and before the search for the sentence
    // end, which then looks only at text that will be shown.
    if (question.size() > 519) {
        question.resize(519);
    }
    const size_t sentenceEnd = question.find(". ");
    if (sentenceEnd != std::string::npos) {
        // The match is two characters long, so this index is in range. The line feed replaces the
        // blank and the length stays the same.
        question[sentenceEnd + 1] = '\n';
    }
    return question;
}

std::string DownloadSizeText(uint32_t bytes) {
    // Hundredths of a mebibyte, rounded up, so that any download shows at least 0.01.
    const uint32_t whole = bytes >> 20;
    // The low 20 bits are the part below a whole mebibyte. For 1,572,864 bytes the whole is 1 and
    // the rest 524,288, which gives 50 hundredths and "1.50"; a single byte gives "0.01", and 0
    // bytes "0.00".
    const uint32_t rest = bytes & 0xfffff;
    uint32_t hundredths = static_cast<uint32_t>((uint64_t{rest} * 100 + 0xfffff) >> 20);
    uint32_t mebibytes = whole;
    // Rounding up can reach a full 100: a rest of 1,048,575 does. The carry makes that "1.00"
    // rather than "0.100".
    if (hundredths >= 100) {
        mebibytes += 1;
        hundredths = 0;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%d.%02d", static_cast<int>(mebibytes),
                  static_cast<int>(hundredths));
    return text;
}

void EndProcess(int exitCode) {
    // Has to come first, since ExitProcess does not return and nothing placed after it would run.
    ReleaseRenderer();
    platform::ExitProcess(exitCode);
}
