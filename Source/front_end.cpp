#include "Source/front_end.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "Source/art.h"
#include "Source/build_settings.h"
#include "Source/dialogs.h"
#include "Source/launch.h"
#include "Source/patcher_window.h"
#include "Source/texts.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/window.h"

namespace {

constexpr char kPatchMarker[] = "oak\\Patch.hlf";
// The manifest Version the game directory was last brought to, as decimal text: the change log
// shows the change texts of the versions above it.
constexpr char kInstalledVersionFile[] = "oak\\installed.version";

std::unique_ptr<PatcherWindow> frontEndPatcher;  // dialog thread only
int32_t playerVersion = 0;                       // dialog thread only: read after the check
// The patch log for support, in the game directory, unless CROWNFALL_PATCH_LOG names another.
constexpr char kPatchLogName[] = "patch.log";

std::string PatchLogPlace() {
    const char* named = std::getenv("CROWNFALL_PATCH_LOG");
    if (named != nullptr && named[0] != '\0') {
        return named;
    }
    return platform::ToHostPath(platform::GetCurrentDirectory() + "\\" + kPatchLogName);
}

// The engine's error text, and where the log that tells more is.
std::string ErrorMessage(const PatcherWindow& patcher) {
    std::string message = patcher.GetMessage();
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    return message + "\n\nThe patch log " + PatchLogPlace() +
           " tells more; send it to support if the problem stays.";
}

int32_t ReadInstalledVersion() {
    platform::File file;
    char text[16] = {};
    if (!file.Open(kInstalledVersionFile, "rb") || file.Read(text, sizeof text - 1) == 0) {
        return 0;
    }
    return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

void WriteInstalledVersion(int32_t version) {
    platform::CreateDirectory("oak");
    platform::File file;
    const std::string text = std::to_string(version) + "\n";
    if (file.Open(kInstalledVersionFile, "wb")) {
        file.Write(text.data(), text.size());
    }
}

// The release's change log, once per update: after the patch that installed it, not again
// when the restarted patcher ("/multiple") finds nothing left to do.
void ShowReleaseChanges(PatcherWindow& patcher) {
    ShowChangeLog(patcher.ReleaseChangeText(playerVersion));
    WriteInstalledVersion(patcher.GetManifestVersion());
}

bool RestartedByPatcher() {
    return std::strstr(platform::GetCommandLineArguments(), "/multiple") != nullptr;
}

bool KeepPumping(PatcherWindow& patcher) {
    return patcher.IsBusy() && patcher.keepRunning.load();
}

void PumpWhileBusy(PatcherWindow& patcher) {
    while (KeepPumping(patcher)) {
        PumpMessages();
    }
}

void CreatePatchMarker() {
    platform::File marker;
    platform::CreateDirectory("oak");
    if (!marker.Open(kPatchMarker, "a+b")) {
        return;
    }
    marker.Close();
}

// A small scan is over within one redraw of the bar: the checking dialog shows it full for a
// moment before it goes, so that a player sees the check end.
void ShowCheckFinished(PatcherWindow& patcher, platform::WindowHandle checking) {
    constexpr int kFullBarPumps = 15;  // 150 ms: more than one redraw of any renderer
    if (patcher.IsCancelled() || patcher.errorCode.load() != 0) {
        return;
    }
    patcher.overallPercent.store(100);
    platform::PostMessage(checking, kMessagePatcherUpdate, 0, 0);
    for (int pump = 0; pump < kFullBarPumps; ++pump) {
        PumpMessages();
    }
}

// Left early: the patcher goes, the result stays 0.
int LeaveEarly() {
    frontEndPatcher.reset();
    return 0;
}

// The question with the download size, then the patch dialog. Answers false when the patch
// dialog could not be created (the front end then ends at once).
bool AskAndPatch(PatcherWindow& patcher, int* result) {
    uint32_t downloaded = 0, toDownload = 0, decompressed = 0, toDecompress = 0;
    patcher.GetTransferTotals(&downloaded, &toDownload, &decompressed, &toDecompress);
    // What an interrupted run kept is not downloaded again.
    const uint32_t kept = std::min(toDownload, patcher.KeptDownloadBytes());
    const std::string question =
        DownloadQuestion(FrontEndText(266), DownloadSizeText(toDownload - kept).c_str());
    patcher.questionAnswer.store(AskYesNo(question.c_str()) ? 1 : 0);
    if (patcher.questionAnswer.load() != 1) {
        *result = 2;
        return true;
    }
    const platform::WindowHandle dialog = CreateDialogWindow(kDialogPatch);
    if (dialog == platform::kNoWindow) {
        ShowMessage("Couldn't create Main Window");
        return false;
    }
    CenterAndShow(dialog);
    *result = 1;
    patcher.elapsedSeconds.store(0);
    patcher.bytesPerSecond.store(0);
    platform::SetTimer(dialog, kRateTimer, kRateTimerMillis);
    CreatePatchMarker();
    patcher.StartPatch(0);
    PumpWhileBusy(patcher);
    platform::KillTimer(dialog, kRateTimer);
    SwapLibrary(false);
    DestroyDialogWindow(dialog);
    return true;
}

int Finish(PatcherWindow& patcher, int result) {
    if (patcher.errorCode.load() != 0) {
        SetFrontEndResult(2);
        ShowMessage(ErrorMessage(patcher).c_str());
        RestartPatcher();
    }
    if (patcher.completed.load() != 0) {
        platform::DeleteFile(kPatchMarker);
        ShowReleaseChanges(patcher);
        RestartPatcher();
    }
    frontEndPatcher.reset();
    SetFrontEndResult(result);
    return result;
}

}  // namespace

PatchServerAddress GetPatchServerAddress(const char* override) {
    PatchServerAddress address{kBuiltInPatchServerHost, kBuiltInPatchServerPort};
    if (override == nullptr || override[0] == '\0') {
        return address;
    }
    std::string host = override;
    int port = kBuiltInPatchServerPort;
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        char* end = nullptr;
        const long value = std::strtol(host.c_str() + colon + 1, &end, 10);
        if (end == host.c_str() + colon + 1 || *end != '\0' || value < 1 || value > 65535) {
            return address;
        }
        port = static_cast<int>(value);
        host.resize(colon);
    }
    if (host.empty() || host.find_first_of(" /\\\t") != std::string::npos) {
        return address;
    }
    return PatchServerAddress{host, port};
}

const char* ManifestPath() {
    static bool unscrambled = false;
    if (!unscrambled) {
        const char* key = scrambledManifestPath + kScrambledManifestPathLength + 1;
        for (size_t i = 0; i < kScrambledManifestPathLength; ++i) {
            scrambledManifestPath[i] = static_cast<char>(scrambledManifestPath[i] ^ key[i % 16]);
        }
        unscrambled = true;
    }
    return scrambledManifestPath;
}

void RestartPatcher() {
    if (frontEndPatcher) {
        frontEndPatcher->RestartNow(true);
        // The new copy runs on its own now; this one ends only once its worker and copy threads
        // are joined, so that no thread is cut off in the middle of a write.
        frontEndPatcher.reset();
    }
    EndProcess(0);
}

int RunFrontEnd(bool quiet) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    GetRenderer().SetIcon(WindowIconImage(std::rand() % 3));

    const platform::WindowHandle checking = CreateDialogWindow(kDialogChecking);
    if (checking == platform::kNoWindow) {
        ShowMessage("Couldn't create Main Window");
        return 0;
    }
    CenterAndShow(checking);

    const PatchServerAddress server = GetPatchServerAddress(std::getenv("CROWNFALL_PATCH_SERVER"));
    const char* manifestPath = ManifestPath();
    frontEndPatcher = std::make_unique<PatcherWindow>();
    PatcherWindow& patcher = *frontEndPatcher;
    patcher.OpenSupportLog(kPatchLogName);
    LogTextFallbacks(&patcher);
    patcher.SetAutoScan(false);
    if (!patcher.Initialize(server.host.c_str(), server.port, manifestPath, 0)) {
        ShowMessage(patcher.errorCode.load() != 0 ? ErrorMessage(patcher).c_str()
                                                  : FrontEndText(571));
        DestroyDialogWindow(checking);
        return LeaveEarly();
    }
    PumpWhileBusy(patcher);
    if (patcher.errorCode.load() != 0) {
        if (!quiet) {
            ShowMessage(ErrorMessage(patcher).c_str());
        }
        DestroyDialogWindow(checking);
        return LeaveEarly();
    }
    if (patcher.keepRunning.load()) {
        patcher.StartScan(nullptr, 0);
        PumpWhileBusy(patcher);
    }
    ShowCheckFinished(patcher, checking);
    DestroyDialogWindow(checking);

    int result = 0;
    if (patcher.IsCancelled()) {
        return Finish(patcher, 0);
    }
    if (patcher.errorCode.load() != 0) {
        return Finish(patcher, result);
    }
    // Before anything is installed, so that a staged file the run brings always finds its
    // SHA-256 recorded for the launch.
    if (!patcher.IsBusy()) {
        RecordStagedDigests(patcher);
    }
    playerVersion = ReadInstalledVersion();
    if (!patcher.NeedsPatch()) {
        if (!quiet && !RestartedByPatcher()) {
            ShowReleaseChanges(patcher);
        } else {
            WriteInstalledVersion(patcher.GetManifestVersion());
        }
        return Finish(patcher, 1);
    }
    if (!AskAndPatch(patcher, &result)) {
        // The patcher stays alive, as the dialog that would show it never came.
        frontEndPatcher.release();
        return 0;
    }
    return Finish(patcher, result);
}

void RunAfterStartup(const StartupState& state) {
    bool quiet = false;
    const RunDecision decision = DecideRun(state, &quiet);
    if (decision == RunDecision::LaunchGame) {
        LaunchGame();
        return;
    }
    if (decision == RunDecision::AskToResumePatch && !AskYesNo(FrontEndText(1746))) {
        LaunchGame();
        return;
    }
    const int result = RunFrontEnd(quiet);
    if (quiet || result == 1) {
        LaunchGame();
    }
}
