// Serves the end-to-end tests' release (two versions of a small game tree and the update between
// them) for scripts/run.sh while the publishing tool is not there: writes the old version into
// GAME_DIRECTORY, prints the server's port, and serves until it is ended with a signal (its
// nginx ends with it).
//   demo_release GAME_DIRECTORY
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/patch_server.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: demo_release GAME_DIRECTORY\n");
        return 2;
    }
    // The release's file times are standard time of the zone UTC.
    setenv("TZ", "UTC", 1);
    testing_support::PatchServer server;
    server.WriteOldTree(argv[1]);
    std::printf("%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}
