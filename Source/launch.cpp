#include "Source/launch.h"

#include <cstdio>
#include <cstring>

#include "Source/dialogs.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "shared/str.h"

namespace {

constexpr int kCopyAttempts = 100;
constexpr uint32_t kCopyPauseMillis = 100;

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

void SwapPatcher(const LaunchNames& names) {
    platform::DeleteFile("temp.old");
    platform::RenameFile(names.canonical.c_str(), "temp.old");
    platform::CopyFile(names.patcher.c_str(), names.canonical.c_str(), false);
    platform::RenameFile(names.patcher.c_str(), "temp2.old");
}

void SwapGame(const LaunchNames& names) {
    platform::DeleteFile(names.gameBackup.c_str());
    if (!Exists(names.stagedGame) ||
        (Exists(names.game) && !TimesDiffer(names.game, names.stagedGame))) {
        return;
    }
    platform::RenameFile(names.game.c_str(), names.gameBackup.c_str());
    bool copied = false;
    for (int attempt = 0; attempt < kCopyAttempts && !copied; ++attempt) {
        if (attempt > 0) {
            platform::Sleep(kCopyPauseMillis);
        }
        copied = platform::CopyFile(names.stagedGame.c_str(), names.game.c_str(), false);
    }
    if (!copied) {
        EndProcess(0);
    }
    platform::DeleteFile(names.gameBackup.c_str());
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

void SwapLibrary(bool removeBackup) {
    if (!Exists("granny2.new") ||
        (Exists("granny2.dll") && !TimesDiffer("granny2.dll", "granny2.new"))) {
        return;
    }
    platform::DeleteFile("granny2.old");
    platform::RenameFile("granny2.dll", "granny2.old");
    platform::CopyFile("granny2.new", "granny2.dll", false);
    if (removeBackup) {
        platform::DeleteFile("granny2.old");
    }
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

void LaunchGame() {
    platform::DeleteFile("granny2.old");
    platform::DeleteFile("temp.old");
    platform::DeleteFile("temp2.old");
    SwapLibrary(true);

    const std::string modulePath = platform::GetModulePath();
    const LaunchNames names = MakeLaunchNames(str_FileNamePart(modulePath.c_str()));
    if (names.patcher[0] == '_') {
        SwapPatcher(names);
    }
    SwapGame(names);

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
}
