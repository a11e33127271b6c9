#include "Source/front_end.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Source/art.h"
#include "Source/build_settings.h"
#include "Source/dialogs.h"
#include "Source/launch.h"
#include "Source/patcher_window.h"
#include "Source/player_messages.h"
#include "Source/texts.h"
#include "platform/file.h"
#include "platform/instance_lock.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/window.h"

namespace {

constexpr char kPatchMarker[] = "oak\\Patch.hlf";
// Held for the life of the process by the patcher that works on this game directory.
constexpr char kInstanceLockName[] = "patcher.lock";
// A restarted patcher waits this long for the one that started it to end.
constexpr uint32_t kLockHandOverMillis = 10000;

std::unique_ptr<PatcherWindow> frontEndPatcher;  // dialog thread only
platform::InstanceLock instanceLock;             // dialog thread only
int exitStatus = kExitOtherFailure;              // dialog thread only

// A problem box: the error icon and the choices given; -1 when nobody can answer.
int ShowProblem(const std::string& text, const std::vector<std::string>& choices) {
    return GetRenderer().Choose(FrontEndText(261), text, choices);
}

DiskFacts GameDiskFacts(PatcherWindow& patcher) {
    DiskFacts disk;
    const char* directory = patcher.GetStartDirectory();
    disk.gameDirectory = directory != nullptr ? directory : ".";
    disk.volume = platform::VolumeOf(disk.gameDirectory.c_str());
    disk.neededBytes = patcher.SpaceNeededForPatch();
    disk.freeBytes = Patcher::FreeDiskSpace(disk.gameDirectory.c_str());
    return disk;
}

// The manifest Version the game directory was last brought to, as decimal text: the change log
// shows the change texts of the versions above it.
constexpr char kInstalledVersionFile[] = "oak\\installed.version";

int32_t playerVersion = 0;  // dialog thread only: read after the check
// The patch log for support, in the game directory, unless CROWNFALL_PATCH_LOG names another.
constexpr char kPatchLogName[] = "patch.log";

std::string PatchLogPlace() {
    const char* named = std::getenv("CROWNFALL_PATCH_LOG");
    if (named != nullptr && named[0] != '\0') {
        return named;
    }
    return platform::ToHostPath(platform::GetCurrentDirectory() + "\\" + kPatchLogName);
}

// A problem's words, and where the log that tells more is.
std::string WithLogPlace(const std::string& text) {
    return text + "\n\nThe patch log " + PatchLogPlace() +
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

bool HasArgument(const char* commandLine, const std::string& argument) {
    const std::string line = std::string(" ") + (commandLine ? commandLine : "") + " ";
    return line.find(" " + argument + " ") != std::string::npos;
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

// Until the update fits on the game's disk, the download is not offered: Retry looks again.
bool WaitForDiskSpace(PatcherWindow& patcher) {
    for (;;) {
        const DiskFacts disk = GameDiskFacts(patcher);
        if (disk.freeBytes >= disk.neededBytes) {
            return true;
        }
        patcher.Log(Patcher::DiskSpaceShortAdvice(disk.freeBytes, disk.neededBytes).c_str(), 0);
        if (ShowProblem(DiskSpaceShortMessage(disk), {"Retry", "Quit"}) != 0) {
            return false;
        }
    }
}

// The question with the download size, then the patch dialog. Answers false when the patch
// dialog could not be created (the front end then ends at once).
bool AskAndPatch(PatcherWindow& patcher, int* result) {
    if (!WaitForDiskSpace(patcher)) {
        exitStatus = kExitDiskShort;
        *result = 2;
        return true;
    }
    uint32_t downloaded = 0, toDownload = 0, decompressed = 0, toDecompress = 0;
    patcher.GetTransferTotals(&downloaded, &toDownload, &decompressed, &toDecompress);
    // What an interrupted run kept is not downloaded again.
    const uint32_t kept = std::min(toDownload, patcher.KeptDownloadBytes());
    const std::string question =
        DownloadQuestion(FrontEndText(266), DownloadSizeText(toDownload - kept).c_str());
    patcher.questionAnswer.store(AskYesNo(question.c_str()) ? 1 : 0);
    if (patcher.questionAnswer.load() != 1) {
        exitStatus = kExitDeclined;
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
    SwapLibrary(false, Patcher::HasBuiltInReleaseKey());
    DestroyDialogWindow(dialog);
    return true;
}

// An update that failed or was cancelled is not started again unasked: the player reads why and
// chooses. Nobody to choose (headless) ends the process with the failure's status.
[[noreturn]] void EndFailedUpdate(PatcherWindow& patcher) {
    SetFrontEndResult(2);
    // A failure stops the loops above while the worker still closes the run; the tree and the
    // cause are read once it has ended.
    while (patcher.IsBusy()) {
        PumpMessages();
    }
    const FailureCause cause = patcher.GetFailureCause();
    // The failure that stopped the run, rather than what the downloads it cut off reported.
    const int code = cause.code > 0 ? cause.code : patcher.errorCode.load();
    patcher.Log(FailureLogLine(code, cause).c_str(), 0);
    const PlayerProblem problem =
        DescribeUpdateFailure(code, cause, patcher.IsCancelled(), GameDiskFacts(patcher));
    const int choice =
        ShowProblem(WithLogPlace(problem.text), {"Start the game as it is", "Check again", "Quit"});
    if (choice == 1) {
        RestartPatcher();
    }
    frontEndPatcher.reset();
    if (choice == 0) {
        LaunchGame();
    }
    EndProcess(problem.exitStatus);
}

// A check that failed: the reason in words, unless the run is quiet.
int EndFailedCheck(PatcherWindow& patcher, bool quiet) {
    const int code = patcher.errorCode.load();
    const FailureCause cause = patcher.GetFailureCause();
    patcher.Log(FailureLogLine(code, cause).c_str(), 0);
    const PlayerProblem problem = DescribeCheckFailure(code, cause, patcher.IsCancelled());
    exitStatus = problem.exitStatus;
    if (!quiet) {
        ShowProblem(WithLogPlace(problem.text), {"OK"});
    }
    return LeaveEarly();
}

int Finish(PatcherWindow& patcher, int result) {
    if (patcher.errorCode.load() != 0 || (patcher.IsCancelled() && patcher.questionAnswer == 1)) {
        EndFailedUpdate(patcher);
    }
    if (patcher.IsCancelled()) {
        exitStatus = kExitCancelled;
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

namespace {

// One "host[:port]" of a server list; absent when unusable (empty host, port not 1 to 65535).
std::optional<PatchServerAddress> ParseServerAddress(std::string host) {
    int port = kBuiltInPatchServerPort;
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        char* end = nullptr;
        const long value = std::strtol(host.c_str() + colon + 1, &end, 10);
        if (end == host.c_str() + colon + 1 || *end != '\0' || value < 1 || value > 65535) {
            return std::nullopt;
        }
        port = static_cast<int>(value);
        host.resize(colon);
    }
    if (host.empty() || host.find_first_of(" /\\\t") != std::string::npos) {
        return std::nullopt;
    }
    return PatchServerAddress{host, port};
}

// "host[:port][,host[:port]...]"; empty when any entry is unusable.
std::vector<PatchServerAddress> ParseServerList(const std::string& list) {
    std::vector<PatchServerAddress> servers;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        std::optional<PatchServerAddress> server = ParseServerAddress(
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!server) {
            return {};
        }
        servers.push_back(std::move(*server));
        if (comma == std::string::npos) {
            return servers;
        }
        start = comma + 1;
    }
}

}  // namespace

std::vector<PatchServerAddress> GetPatchServerAddresses(const char* override) {
    if (override != nullptr && override[0] != '\0') {
        if (std::vector<PatchServerAddress> servers = ParseServerList(override); !servers.empty()) {
            return servers;
        }
    }
    std::vector<PatchServerAddress> builtIn = ParseServerList(kBuiltInPatchServerHost);
    if (builtIn.empty()) {
        builtIn.push_back({kBuiltInPatchServerHost, kBuiltInPatchServerPort});
    }
    return builtIn;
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

    const std::vector<PatchServerAddress> servers =
        GetPatchServerAddresses(std::getenv("CROWNFALL_PATCH_SERVER"));
    const PatchServerAddress& server = servers.front();
    const char* manifestPath = ManifestPath();
    frontEndPatcher = std::make_unique<PatcherWindow>();
    PatcherWindow& patcher = *frontEndPatcher;
    patcher.OpenSupportLog(kPatchLogName);
    LogTextFallbacks(&patcher);
    patcher.SetAutoScan(false);
    std::vector<ServerAddress> mirrors;
    for (size_t i = 1; i < servers.size(); ++i) {
        mirrors.push_back({servers[i].host, servers[i].port});
    }
    patcher.SetMirrorServers(std::move(mirrors));
    if (!patcher.Initialize(server.host.c_str(), server.port, manifestPath, 0)) {
        DestroyDialogWindow(checking);
        if (patcher.errorCode.load() != 0) {
            return EndFailedCheck(patcher, false);
        }
        ShowProblem(FrontEndText(571), {"OK"});
        return LeaveEarly();
    }
    PumpWhileBusy(patcher);
    if (patcher.errorCode.load() != 0 || patcher.IsCancelled()) {
        DestroyDialogWindow(checking);
        return EndFailedCheck(patcher, quiet);
    }
    if (patcher.keepRunning.load()) {
        patcher.StartScan(nullptr, 0);
        PumpWhileBusy(patcher);
    }
    ShowCheckFinished(patcher, checking);
    DestroyDialogWindow(checking);

    int result = 0;
    if (patcher.IsCancelled()) {
        return EndFailedCheck(patcher, false);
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
        // Nothing left to do: a marker that a run cut off after its last file stays no longer.
        platform::DeleteFile(kPatchMarker);
        exitStatus = kExitGameStarted;
        if (!quiet && !RestartedByPatcher()) {
            ShowReleaseChanges(patcher);
        } else {
            WriteInstalledVersion(patcher.GetManifestVersion());
        }
        return Finish(patcher, 1);
    }
    if (!AskAndPatch(patcher, &result)) {
        // The patcher stays alive, as the dialog that would show it never came.
        static_cast<void>(frontEndPatcher.release());
        return 0;
    }
    return Finish(patcher, result);
}

int RunAfterStartup(const StartupState& state) {
    // Before anything in the game directory is read for a decision or changed. A patcher
    // restarted by another waits for that one to end; any other start finds it held at once.
    const bool restarted = HasArgument(state.commandLine, "/multiple");
    if (!instanceLock.Acquire(kInstanceLockName, restarted ? kLockHandOverMillis : 0)) {
        ShowProblem(AlreadyRunningMessage(), {"OK"});
        return kExitAlreadyRunning;
    }
    bool quiet = false;
    const RunDecision decision = DecideRun(state, &quiet);
    if (decision == RunDecision::LaunchGame) {
        LaunchGame();
        return kExitOtherFailure;
    }
    if (decision == RunDecision::AskToResumePatch && !AskYesNo(FrontEndText(1746))) {
        LaunchGame();
        return kExitOtherFailure;
    }
    const int result = RunFrontEnd(quiet);
    if (quiet || result == 1) {
        LaunchGame();
        return kExitOtherFailure;
    }
    return exitStatus;
}
