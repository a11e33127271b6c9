/*
 * Runs one child program at a time and turns its end into a result the tests can compare.
 * PatchRunner builds the command line and starts the child, WaitForChild polls until it ends or
 * its time is up, and the output file is read only after that, so it holds all the child wrote.
 */
#include "tests/support/patch_run.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <utility>

#include "tests/support/child_process.h"

namespace testing_support {

ChildEnd WaitForChild(pid_t pid, int seconds) {
    ChildEnd end;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            end.hung = true;
            return end;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child ended by another signal, SIGSEGV for instance, leaves killed false and gets exit
    // code -1, so it passes neither for a crash point nor for a normal exit.
    end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    end.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return end;
}

PatchRunner::PatchRunner(std::string program, std::string gameDirectory, uint16_t port)
    : program_(std::move(program)), gameDirectory_(std::move(gameDirectory)), port_(port) {}

PatchRun PatchRunner::Run(const std::vector<std::string>& options,
                          const std::vector<std::string>& programArguments) {
    ++runs_;
    const std::string name = "run" + std::to_string(runs_);
    const std::string outputPath = logs_ / (name + ".out");
    std::vector<std::string> arguments = {
        program_,
        "--dir",
        gameDirectory_,
        "--port",
        std::to_string(port_),
        "--log",
        logs_ / (name + ".log"),
    };
    arguments.insert(arguments.end(), options.begin(), options.end());
    if (!programArguments.empty()) {
        arguments.push_back("--");
        arguments.insert(arguments.end(), programArguments.begin(), programArguments.end());
    }
    PatchRun run;
    const pid_t pid = SpawnChild(arguments, outputPath);
    // Returns before waitpid, where 0 or -1 would mean a whole group of children and not one
    // process.
    if (pid <= 0) {
        run.output = "cannot start " + program_;
        return run;
    }
    run.end = WaitForChild(pid);
    run.output = ReadFile(outputPath);
    return run;
}

}  // namespace testing_support
