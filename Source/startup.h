// The entry's first steps: working directory, marker files, command line, and the runtime brought
// up in its fixed order, then the run decision. Runs once, on the main thread, before any other
// thread exists; the state it fills lives for the process.
#pragma once

#include <string>

struct StartupState {
    char modulePath[260] = {};
    // The arguments after the program name, lower-cased in place; the game receives them as
    // they are.
    char* commandLine = nullptr;
    std::string stagedExecutable;  // "_" + name from its second character to the first ".", ".ree"
    bool stagedExecutablePresent = false;
    bool patchInProgressMarkerPresent = false;  // "oak\Patch.hlf"
    bool firstProfilePresent = false;           // "profile00.ppr"; absent on a first run
    bool patchRequestedOnCommandLine = false;   // "/patch" anywhere in the arguments
    // What the runtime bring-up found, for the start-up report.
    bool archiveFound = false;
    int profilesInUse = 0;
    char currentProfile[33] = {};
    int textLines = 0;
};

enum class RunDecision {
    AskToResumePatch,  // the last patch did not finish: ask first (text 1746)
    RunFrontEnd,       // check for updates
    LaunchGame,        // nothing pending: start the game without a window
};

// Steps 1 to 6 of the start-up: fills state and brings the runtime up (memory manager, archive,
// file manager, profiles, text table), closing the archive again at the end.
void RunStartup(StartupState* state);

// The first matching row wins: marker present; "/patch", no staged executable or no profile;
// otherwise the game starts at once. *quiet is set for a first run (no profile) that runs the
// front end.
RunDecision DecideRun(const StartupState& state, bool* quiet);

// The staged executable's name for a patcher file name (with extension): Crownfall.exe gives
// _rownfall.ree.
std::string StagedExecutableName(const char* patcherFileName);
