// The hand-over to the game: staged files swapped into place, then the game started with the
// player's command line. Runs on the dialog thread after the front end has ended, when no engine
// thread is left. Works on names relative to the working directory, the patcher's directory.
#pragma once

#include <string>

// The names this module derives from the running patcher's file name.
struct LaunchNames {
    std::string patcher;     // the running file, e.g. _rownfall.exe
    std::string canonical;   // Crownfall.exe
    std::string game;        // Crownfall.ree
    std::string stagedGame;  // _rownfall.ree
    std::string gameBackup;  // Crownfall.old
};
LaunchNames MakeLaunchNames(const char* patcherFileName);

// The longest game command line, in characters, that is started.
constexpr size_t kGameCommandLineLimit = 259;

// Swaps and starts the game. Returns only when the game cannot be started; ends the process with
// code 0 when it was, or when the staged game executable could not be copied in 100 attempts.
void LaunchGame();
// "granny2.new" over "granny2.dll" when their times differ; the backup is removed only with
// removeBackup.
void SwapLibrary(bool removeBackup);

// The command line of the game: directory (with its trailing separator), game name, one blank,
// the lowered arguments. Empty when it would not fit the limit.
std::string GameCommandLine(const char* directory, const char* game, const char* arguments);
