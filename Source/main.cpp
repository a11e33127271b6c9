// The program entry. Brings the runtime up in the start-up order, makes the run decision and says
// what it did. The update front end and the game launch attach to the decision.
#include <cstdio>

#include "Source/startup.h"
#include "platform/process.h"

namespace {

const char* Presence(bool present) {
    return present ? "present" : "absent";
}

const char* DecisionText(RunDecision decision) {
    switch (decision) {
        case RunDecision::AskToResumePatch:
            return "the last patch did not finish: ask whether to resume it";
        case RunDecision::RunFrontEnd:
            return "check for updates";
        case RunDecision::LaunchGame:
            return "start the game";
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    platform::InitProcess(argc, argv);
    StartupState state;
    RunStartup(&state);

    bool quiet = false;
    RunDecision decision = DecideRun(state, &quiet);

    std::printf("Crownfall patcher\n");
    std::printf("  program:            %s\n", state.modulePath);
    std::printf("  staged executable:  %s (%s)\n", state.stagedExecutable.c_str(),
                Presence(state.stagedExecutablePresent));
    std::printf("  oak\\Patch.hlf:      %s\n", Presence(state.patchInProgressMarkerPresent));
    std::printf("  profile00.ppr:      %s\n", Presence(state.firstProfilePresent));
    std::printf("  /patch requested:   %s\n", state.patchRequestedOnCommandLine ? "yes" : "no");
    std::printf("Runtime brought up in order:\n");
    std::printf("  memory manager      ready, log memlog.txt\n");
    std::printf("  game data archive   %s\n", state.archiveFound ? "opened" : "not found");
    std::printf("  file manager        ready\n");
    std::printf("  player profiles     %d in use, current \"%s\"\n", state.profilesInUse,
                state.currentProfile);
    std::printf("  text table          %d lines from globaltext.txt\n", state.textLines);
    std::printf("  game data archive   closed\n");
    std::printf("Run decision: %s%s\n", DecisionText(decision), quiet ? " (first run: quiet)" : "");
    return 0;
}
