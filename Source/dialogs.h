// The three dialogs of the front end as a model independent of any toolkit: their templates
// (controls, ids, kinds, dialog-unit sizes, roles), their procedures, the text formats of the
// patch dialog, and the helpers that show, pump and ask. Drawing goes to the process's renderer
// (platform/ui.h). Everything here runs on the dialog thread; the renderer is owned by this
// module until ReleaseRenderer.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "platform/ui.h"
#include "platform/window.h"

// Dialog resources.
constexpr int kDialogChecking = 110;
constexpr int kDialogPatch = 102;
constexpr int kDialogChanges = 111;

// Controls.
constexpr int kControlOk = 1;
constexpr int kControlCancel = 2;
constexpr int kControlOverallBar = 1000;
constexpr int kControlBytesLeftFrame = 1002;
constexpr int kControlRateFrame = 1003;
constexpr int kControlFileBar = 1004;
constexpr int kControlProgressFrame = 1005;
constexpr int kControlBytesLeft = 1006;
constexpr int kControlRate = 1007;
constexpr int kControlTimeLeft = 1008;
constexpr int kControlCompletionTime = 1009;
constexpr int kControlOverallCaption = 1011;
constexpr int kControlFileCaption = 1012;
constexpr int kControlTimeLeftFrame = 1013;
constexpr int kControlCompletionFrame = 1014;
constexpr int kControlStatus = 1016;  // the status static; the checking dialog's bar caption
constexpr int kControlCheckingBar = 1017;
constexpr int kControlChangeLog = 1018;
constexpr int kControlChangesFrame = 1019;
constexpr int kControlStatusFrame = 1021;
constexpr int kControlBanner = 1022;
constexpr int kControlDeveloperFrame = 1023;
constexpr int kControlPublisherFrame = 1024;
constexpr int kControlCheckingDetail = 1025;  // what the check is waiting for

constexpr uintptr_t kRateTimer = 1;
constexpr uint32_t kRateTimerMillis = 1000;
// The checking dialog's wait line counts the seconds with it.
constexpr uintptr_t kCheckingTimer = 2;
// Sent once after a dialog's controls exist, before it is shown.
constexpr uint32_t kMessageInitDialog = 0x0110;

// The renderer of the process: created on first use with platform::ui::CreateRenderer unless
// a test installed one.
platform::ui::Renderer& GetRenderer();
void SetRenderer(std::unique_ptr<platform::ui::Renderer> renderer);
// Destroys the renderer (a terminal is restored); the next GetRenderer makes a new one.
void ReleaseRenderer();

const platform::ui::DialogTemplate* FindDialogTemplate(int resource);

// Creates the dialog's window and controls and runs its creation; kNoWindow on failure.
platform::WindowHandle CreateDialogWindow(int resource);
void DestroyDialogWindow(platform::WindowHandle window);
// Centres and shows the dialog and makes it the current window.
void CenterAndShow(platform::WindowHandle window);
// Takes the renderer's input, dispatches at most 5 messages, then sleeps 10 ms.
void PumpMessages();
// Message box with caption text 261 and an OK button.
void ShowMessage(const char* text);
// Yes/No with the question icon and caption text 261.
bool AskYesNo(const char* text);
// Shows the change log until it is closed: the release's change texts when given, else
// "changelog.txt", else text 560.
void ShowChangeLog(const std::string& releaseText = "");

// Text formats of the patch dialog.
std::string FormatBytes(int64_t count);
std::string FormatDuration(int seconds);
std::string FormatClockTime(time_t calendarTime);
// The text id naming a file activity.
int ActivityLabelId(int activity);
const char* ActivityLabel(int activity);

// The checking dialog's line on what it waits for: step is PatcherWindow::checkStep, seconds
// those since the check began, limitSeconds the most the check may take.
std::string CheckingDetailText(int step, int seconds, int limitSeconds);

// The change log's display text: each piece up to a line feed followed by CR LF; text after
// the last line feed is not shown.
std::string ChangeLogDisplayText(const char* data, size_t length);

// Inserts sizeText for the first "%s" of the question text (nothing else in it is a format),
// and breaks the line after the first ". ". At most 519 characters.
std::string DownloadQuestion(const char* questionText, const char* sizeText);
// "%d.%02d" of whole mebibytes and the kibibytes beyond them plus one.
std::string DownloadSizeText(uint32_t bytes);

// Ends the process after the renderer is gone, so that a terminal is given back as it was.
[[noreturn]] void EndProcess(int exitCode);
