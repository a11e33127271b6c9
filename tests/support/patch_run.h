// Runs of patch_run_child (one patch run of the engine in a child process, see
// tests/support/patch_run_child.cpp) in one game directory against a patch server on 127.0.0.1,
// for the tests that kill a run at a crash point or cut the power after one. Each run's output
// and patch log stay in a log directory of the runner's own until it goes away. One thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testing_support {

// How a child program ended.
struct ChildEnd {
    bool killed = false;  // by SIGKILL, which a crash point sends
    int exitCode = -1;    // when it exited by itself
    bool hung = false;    // still running after the time allowed, then killed
};
// Waits for a child of SpawnChild for at most `seconds`, then kills it.
ChildEnd WaitForChild(pid_t pid, int seconds = 60);

struct PatchRun {
    ChildEnd end;
    std::string output;  // the child's standard output and error
};

class PatchRunner {
  public:
    // program: the patch_run_child executable.
    PatchRunner(std::string program, std::string gameDirectory, uint16_t port);

    // One run with child options (crash points, "--launch") and, after "--", the command line
    // the engine sees as its own ("PatchPatcher" and a path, for instance).
    PatchRun Run(const std::vector<std::string>& options = {},
                 const std::vector<std::string>& programArguments = {});

  private:
    std::string program_;
    std::string gameDirectory_;
    uint16_t port_;
    TempDir logs_;
    int runs_ = 0;
};

}  // namespace testing_support
