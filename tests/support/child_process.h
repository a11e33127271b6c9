// Child programs of the fixtures (nginx, tinyproxy): started with fork and exec, their standard
// output and error appended to a log file, stopped with a signal and reaped. A child dies with
// the thread that started it, so a crashed test leaves no server behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

// Starts program with arguments; -1 when it cannot be started.
pid_t SpawnChild(const std::vector<std::string>& arguments, const std::string& outputPath);
// True while the child has not exited; reaps it once it has.
bool ChildRunning(pid_t pid);
// Waits up to seconds for the child to exit and reaps it: its exit status, 128 + the signal
// that ended it, or -1 when it was still running (it is then stopped).
int WaitForExit(pid_t pid, int seconds);
// Runs a child to its end: its exit status, or -1 when it cannot be started or dies of a signal.
int RunChild(const std::vector<std::string>& arguments, const std::string& outputPath);
// Sends SIGTERM, waits up to 5 s, then SIGKILL; reaps the child.
void StopChild(pid_t pid);

}  // namespace testing_support
