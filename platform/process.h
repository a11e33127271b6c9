// The process: its command line in both Windows forms, starting other programs, and ending.
// InitProcess is called once by main before anything else; the rest may be called from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Rebuilds the Windows command line from argv, quoting arguments by the Windows rules. Also pins
// the local time zone (TZ, when unset, names the system's zone file) so that conversions read it
// once. Call before any other thread starts.
void InitProcess(int argc, char** argv);

// The whole line with the program name, and the part after the program name (no leading
// blank). Both are writable buffers owned by this layer, as the program lower-cases the line in
// place; they live until the process ends.
char* GetCommandLine();
char* GetCommandLineArguments();

// One argument quoted so that SplitCommandLine gives it back unchanged.
std::string QuoteArgument(std::string_view argument);
// Splits a command line by the Windows rules: blanks separate, double quotes group, backslashes
// are literal unless they precede a quote (2n backslashes + quote: n backslashes, quote toggles;
// 2n+1: n backslashes and a literal quote).
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// Starts the program named by the first token of commandLine with the remaining tokens as its
// arguments, in this process's directory and environment, without waiting. The program path is
// a program path; when its owner lacks execute permission it is given it first. A bare name
// that is no file in the working directory is looked up on PATH. The ended program is reaped in
// the background. False on failure with LastError().
bool StartProcess(const char* commandLine);

// Flushes every stdio stream and ends the process at once with exitCode, from any thread.
[[noreturn]] void ExitProcess(int exitCode);

int GetProcessId();

}  // namespace platform
