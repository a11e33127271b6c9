#include "Source/launch.h"

#include <cstdio>
#include <cstring>

#include "Source/dialogs.h"
#include "patcher/core/patcher.h"
#include "patcher/install/install.h"
#include "platform/confine.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "shared/str.h"

namespace {

constexpr int kCopyAttempts = 100;
constexpr uint32_t kCopyPauseMillis = 100;
constexpr char kLibrary[] = "granny2.dll";
constexpr char kStagedLibrary[] = "granny2.new";
constexpr char kLibraryBackup[] = "granny2.old";

bool Exists(const std::string& name) {
    return platform::GetFileAttributes(name.c_str()) != 0;
}

// Missing files on either side count as different.
bool TimesDiffer(const std::string& a, const std::string& b) {
    platform::FileTimes first;
    platform::FileTimes second;
    if (!platform::GetFileTimes(a.c_str(), &first) || !platform::GetFileTimes(b.c_str(), &second)) {
        return true;
    }
    return first.lastWrite != second.lastWrite || first.lastWriteNanos != second.lastWriteNanos;
}

std::string CutAtFirstDot(const std::string& name) {
    return name.substr(0, name.find('.'));
}

// A patch run that did not finish left journal lines for its next scan.
bool RunUnfinished() {
    return Exists(kWorkJournalName);
}

// Copies staged over target the crash-safe way (see launch.h). The journal lines of the swap join
// those of an unfinished run, or else go again with one flush once the swap is in place. False
// when the copy or the flush failed: what was swapped may not be on the disk.
bool InstallStaged(WorkJournal& journal, const std::string& staged, const std::string& target,
                   bool runUnfinished) {
    return InstallCopyOf(journal, staged.c_str(), target) && (runUnfinished || journal.FlushRun());
}

// A second name for the previous version, which the swap then replaces in one rename, so that
// the backup never stands in for a missing target.
void KeepBackup(const std::string& from, const std::string& backup) {
    if (Exists(from) && !platform::LinkFile(from.c_str(), backup.c_str())) {
        platform::CopyFile(from.c_str(), backup.c_str(), false);
    }
}

void SwapPatcher(WorkJournal& journal, const LaunchNames& names) {
    platform::DeleteFile("temp.old");
    KeepBackup(names.canonical, "temp.old");
    InstallStaged(journal, names.patcher, names.canonical, RunUnfinished());
    platform::RenameFile(names.patcher.c_str(), "temp2.old");
}

void RefuseStagedGame(const LaunchNames& names, bool recorded) {
    char message[600];
    std::snprintf(message, sizeof message,
                  recorded ? "The new game program %s does not match its SHA-256 in the patch "
                             "manifest; it was not started. Start %s again to download it anew."
                           : "The patch manifest gives no SHA-256 for the new game program %s; it "
                             "was not started. Start %s again to download it anew.",
                  names.stagedGame.c_str(), names.canonical.c_str());
    // Without the staged file the next start checks for updates, which fetch it again.
    platform::DeleteFile(names.stagedGame.c_str());
    ShowMessage(message);
}

// A staged library that does not match its recorded SHA-256 (or has none where one is required)
// is never swapped in: it goes, and the next check for updates downloads it again.
void RefuseStagedLibrary(bool recorded) {
    char message[400];
    std::snprintf(message, sizeof message,
                  recorded ? "The new library %s does not match its SHA-256 in the patch "
                             "manifest; it was not installed and the game was not started. The "
                             "next check for updates downloads it anew."
                           : "The patch manifest gives no SHA-256 for the new library %s; it was "
                             "not installed and the game was not started. The next check for "
                             "updates downloads it anew.",
                  kStagedLibrary);
    platform::DeleteFile(kStagedLibrary);
    ShowMessage(message);
}

std::string ModuleDirectory() {
    const std::string path = platform::GetModulePath();
    const size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

LaunchNames MakeLaunchNames(const char* patcherFileName) {
    LaunchNames names;
    names.patcher = patcherFileName;
    names.canonical = names.patcher;
    if (!names.canonical.empty() && names.canonical[0] == '_') {
        names.canonical[0] = 'C';
    }
    names.game = CutAtFirstDot(names.canonical) + ".ree";
    std::string staged = names.patcher;
    if (!staged.empty()) {
        staged[0] = '_';
    }
    names.stagedGame = CutAtFirstDot(staged) + ".ree";
    names.gameBackup = CutAtFirstDot(names.game) + ".old";
    return names;
}

bool SwapLibrary(bool removeBackup, bool digestRequired) {
    WorkJournal journal;
    return SwapLibrary(journal, removeBackup, digestRequired);
}

bool SwapLibrary(WorkJournal& journal, bool removeBackup, bool digestRequired) {
    if (!Exists(kStagedLibrary) || (Exists(kLibrary) && !TimesDiffer(kLibrary, kStagedLibrary))) {
        return true;
    }
    const std::optional<std::string> digest = ReadStagedDigest(kStagedLibrary);
    if (!Patcher::FileMatchesDigest(digest ? digest->c_str() : nullptr, digestRequired,
                                    kStagedLibrary)) {
        RefuseStagedLibrary(digest.has_value());
        return false;
    }
    platform::DeleteFile(kLibraryBackup);
    if (!removeBackup) {
        KeepBackup(kLibrary, kLibraryBackup);
    }
    // The game is not started on a library that may not be on the disk; the staged one stays
    // (or the journal does), so the next start swaps or checks it again.
    if (!InstallStaged(journal, kStagedLibrary, kLibrary, RunUnfinished())) {
        ShowMessage(
            "The new library granny2.dll could not be put in place (the disk reported "
            "an error); the game was not started. Start Crownfall again to retry.");
        return false;
    }
    return true;
}

bool SwapGameExecutable(const LaunchNames& names, bool digestRequired) {
    WorkJournal journal;
    return SwapGameExecutable(journal, names, digestRequired);
}

bool SwapGameExecutable(WorkJournal& journal, const LaunchNames& names, bool digestRequired) {
    platform::DeleteFile(names.gameBackup.c_str());
    if (!Exists(names.stagedGame) ||
        (Exists(names.game) && !TimesDiffer(names.game, names.stagedGame))) {
        return true;
    }
    const std::optional<std::string> digest = ReadStagedDigest(names.stagedGame);
    if (!Patcher::FileMatchesDigest(digest ? digest->c_str() : nullptr, digestRequired,
                                    names.stagedGame.c_str())) {
        RefuseStagedGame(names, digest.has_value());
        return false;
    }
    // Taken once: a failed attempt journals (and removes) a work file of its own.
    const bool runUnfinished = RunUnfinished();
    bool copied = false;
    for (int attempt = 0; attempt < kCopyAttempts && !copied; ++attempt) {
        if (attempt > 0) {
            platform::Sleep(kCopyPauseMillis);
        }
        copied = InstallStaged(journal, names.stagedGame, names.game, runUnfinished);
    }
    if (!copied) {
        EndProcess(0);
    }
    return true;
}

void RecordStagedDigests(Patcher& patcher) {
    const std::string modulePath = platform::GetModulePath();
    const LaunchNames names = MakeLaunchNames(str_FileNamePart(modulePath.c_str()));
    std::vector<StagedDigest> digests = {{names.stagedGame, ""}, {kStagedLibrary, ""}};
    for (StagedDigest& staged : digests) {
        const std::optional<std::string> digest = patcher.GetTopFileSha256(staged.name.c_str());
        if (!digest) {
            return;  // no tree held: the record stays as it is
        }
        staged.digest = *digest;
    }
    WriteStagedDigests(digests);
}

bool WriteStagedDigests(const std::vector<StagedDigest>& digests) {
    std::string lines;
    for (const StagedDigest& staged : digests) {
        if (!staged.digest.empty()) {
            lines += staged.digest + "  " + staged.name + "\n";
        }
    }
    if (lines.empty()) {
        return !Exists(kStagedDigestsName) || platform::DeleteFileInside("", kStagedDigestsName);
    }
    const std::string written = std::string(kStagedDigestsName) + ".new";
    platform::File file;
    if (!platform::OpenFileInside(&file, "", written.c_str(), "wb")) {
        return false;
    }
    const bool complete =
        file.Write(lines.data(), lines.size()) == lines.size() && file.Sync() && file.Close();
    if (!complete || !platform::RenameFileInside("", written.c_str(), kStagedDigestsName)) {
        platform::DeleteFileInside("", written.c_str());
        return false;
    }
    return true;
}

std::optional<std::string> ReadStagedDigest(const std::string& stagedName) {
    platform::File file;
    if (!file.Open(kStagedDigestsName, "rb")) {
        return std::nullopt;
    }
    char line[512];
    while (file.ReadLine(line, sizeof line)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        const size_t separator = text.find("  ");
        if (separator != std::string::npos && text.substr(separator + 2) == stagedName) {
            return text.substr(0, separator);
        }
    }
    return std::nullopt;
}

std::string GameCommandLine(const char* directory, const char* game, const char* arguments) {
    std::string program = std::string(directory) + game;
    // The program's path may hold blanks; quoted, the line still names the program first.
    if (program.find(' ') != std::string::npos) {
        program = platform::QuoteArgument(program);
    }
    std::string line = program + " " + (arguments != nullptr ? arguments : "");
    return line.size() <= kGameCommandLineLimit ? line : std::string();
}

namespace {
bool gameStartFailed = false;  // dialog thread only
}  // namespace

void LaunchGame() {
    // The launch's own journal: its swaps, and what a swap or a run cut off left, which goes
    // before new work files are made.
    WorkJournal journal;
    journal.Recover();  // the lines it ignores stay unacted on: the launch keeps no log
    platform::DeleteFile(kLibraryBackup);
    platform::DeleteFile("temp.old");
    platform::DeleteFile("temp2.old");
    if (!SwapLibrary(journal, true, Patcher::HasBuiltInReleaseKey())) {
        return;
    }

    const std::string modulePath = platform::GetModulePath();
    const LaunchNames names = MakeLaunchNames(str_FileNamePart(modulePath.c_str()));
    if (names.patcher[0] == '_') {
        SwapPatcher(journal, names);
    }
    if (!SwapGameExecutable(journal, names, Patcher::HasBuiltInReleaseKey())) {
        return;
    }

    const std::string line = GameCommandLine(ModuleDirectory().c_str(), names.game.c_str(),
                                             platform::GetCommandLineArguments());
    if (line.empty()) {
        char message[400];
        std::snprintf(message, sizeof(message),
                      "The game cannot be started: the game folder, the name %s and the command "
                      "line together are longer than %zu characters. Move the game to a folder "
                      "with a shorter path, or start it with fewer options.",
                      names.game.c_str(), kGameCommandLineLimit);
        ShowMessage(message);
        return;
    }
    if (platform::StartProcess(line.c_str())) {
        EndProcess(0);
    }
    const std::string reason = platform::ErrorText(platform::LastError());
    char message[600];
    std::snprintf(message, sizeof(message),
                  "The game could not be started: %.200s (%.200s). Check that %s is in the game "
                  "folder and may be run, or reinstall the game.",
                  names.game.c_str(), reason.c_str(), names.game.c_str());
    ShowMessage(message);
    gameStartFailed = true;
}

bool GameStartFailed() {
    return gameStartFailed;
}
