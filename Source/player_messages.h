// What the player is told when something goes wrong: what happened and what to do next, built
// from the engine's result code and the facts of its cause (FailureCause), while the patch log
// keeps the engine's own texts and numbers. Also the process's exit statuses, one per kind of
// ending, which scripts read from a headless run. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "patcher/core/patcher.h"

enum ExitStatus : int {
    kExitGameStarted = 0,     // the game was started: after a good update, or nothing to do
    kExitOtherFailure = 1,    // anything not named below
    kExitAlreadyRunning = 2,  // another patcher is updating this game directory
    kExitNoServer = 3,        // no connection, or the server answered with an error
    kExitRefusedRelease = 4,  // the manifest was refused: damaged, too large, unsigned, older
                              // than installed, expired
    kExitInstallFailure = 5,  // a file could not be written, replaced or proved
    kExitCancelled = 6,
    kExitDiskShort = 7,  // not enough free disk space for the update
    kExitDeclined = 8,   // the player (or nobody) declined the download
};

struct PlayerProblem {
    std::string text;  // what happened, then what to do
    int exitStatus = kExitOtherFailure;
};

// Where the game is and what it has: the game directory (a program path), the disk it is on,
// and for a full disk the space the update needs and the space free now.
struct DiskFacts {
    std::string gameDirectory;
    std::string volume;
    uint64_t neededBytes = 0;
    uint64_t freeBytes = 0;
};

// A check for updates that failed (retrieval or scan): code is the reported result code (0
// when none was reported).
PlayerProblem DescribeCheckFailure(int code, const FailureCause& cause, bool cancelled);
// A patch run that failed or was cancelled (code 120, or no code with cancelled set); the text
// ends by saying that the update is not complete.
PlayerProblem DescribeUpdateFailure(int code, const FailureCause& cause, bool cancelled,
                                    const DiskFacts& disk);
// Before the question: the update does not fit on the disk.
std::string DiskSpaceShortMessage(const DiskFacts& disk);
std::string AlreadyRunningMessage();
// One patch-log line with the facts behind a failure (code, status, URL, error number, file).
std::string FailureLogLine(int code, const FailureCause& cause);
