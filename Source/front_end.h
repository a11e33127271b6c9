// The update front end and the program's top-level flow after start-up: the run decision acted
// upon, the checking dialog, the question with the download size, the patch dialog, the change
// log, the restart and the game start. Dialog thread only. The front end owns the process's one
// PatcherWindow while it runs.
#pragma once

#include <string>
#include <vector>

#include "Source/startup.h"

struct PatchServerAddress {
    std::string host;
    int port = 0;
};

// The servers to try, in order: those override (CROWNFALL_PATCH_SERVER) names as
// "host[:port][,host[:port]...]", else the built-in host setting read the same way; a port left
// out is the built-in port. A value with an unusable entry (empty host, port not 1 to 65535)
// counts as not given. Never empty.
std::vector<PatchServerAddress> GetPatchServerAddresses(const char* override);

// The manifest's path on the server, unscrambled in place on the first call.
const char* ManifestPath();

// Runs the front end; answers the front-end result (0 left early, 1 finished, 2 declined or
// failed after the check). Ends the process itself when it restarts the patcher.
int RunFrontEnd(bool quiet);

// Starts the patcher again with its kept arguments and "/multiple", and ends this process.
[[noreturn]] void RestartPatcher();

// The run decision and what follows it: the question of an unfinished patch, the front end,
// the game. First takes the game directory's lock (another patcher holding it: the player is
// told and nothing else happens). Returns the process's exit status (player_messages.h) when
// the game was not started.
int RunAfterStartup(const StartupState& state);
