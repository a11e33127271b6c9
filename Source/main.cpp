// The program entry: start-up in its fixed order, then the run decision and what follows it.
#include "Source/dialogs.h"
#include "Source/front_end.h"
#include "Source/launch.h"
#include "Source/startup.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    platform::InitProcess(argc, argv);
    StartupState state;
    RunStartup(&state);
    const int exitStatus = RunAfterStartup(state);
    ReleaseRenderer();
    return GameStartFailed() ? kExitGameNotStarted : exitStatus;
}
