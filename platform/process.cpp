#include "platform/process.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/error.h"
#include "platform/path.h"

extern char** environ;

namespace platform {

namespace {

// Written once by InitProcess before any other thread exists; the program edits them in place.
// Empty lines until then.
std::vector<char>& CommandLineBuffer() {
    static std::vector<char> buffer(1, '\0');
    return buffer;
}

std::vector<char>& ArgumentsBuffer() {
    static std::vector<char> buffer(1, '\0');
    return buffer;
}

std::vector<char> ToBuffer(const std::string& text) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return buffer;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool NeedsQuotes(std::string_view argument) {
    if (argument.empty())
        return true;
    for (char c : argument) {
        if (IsBlank(c) || c == '"' || c == '\n' || c == '\v')
            return true;
    }
    return false;
}

// Gives the owner execute permission when it lacks it, as a program copied from a patch server
// arrives without it.
void MakeExecutable(const std::string& program) {
    struct stat status;
    if (stat(program.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return;
    if (status.st_mode & S_IXUSR)
        return;
    chmod(program.c_str(), (status.st_mode & 07777) | S_IXUSR);
}

}  // namespace

void InitProcess(int argc, char** argv) {
    std::string line;
    std::string arguments;
    for (int i = 0; i < argc; ++i) {
        std::string quoted = QuoteArgument(argv[i]);
        if (i > 0)
            line += ' ';
        line += quoted;
        if (i > 1)
            arguments += ' ';
        if (i > 0)
            arguments += quoted;
    }
    CommandLineBuffer() = ToBuffer(line);
    ArgumentsBuffer() = ToBuffer(arguments);
    // Without TZ the C library looks at the zone file again on every local-time conversion,
    // which dominates a manifest of many time stamps. Naming the system's zone file keeps the
    // same zone and lets it be read once. No other thread runs yet, so setenv is safe here.
    if (!std::getenv("TZ"))
        setenv("TZ", ":/etc/localtime", 0);
}

char* GetCommandLine() {
    return CommandLineBuffer().data();
}

char* GetCommandLineArguments() {
    return ArgumentsBuffer().data();
}

std::string QuoteArgument(std::string_view argument) {
    if (!NeedsQuotes(argument))
        return std::string(argument);
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled and the quote escaped; elsewhere they are
        // literal.
        if (c == '"') {
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    // The closing quote follows them, so they are doubled too.
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
    std::vector<std::string> arguments;
    size_t position = 0;
    while (position < line.size()) {
        while (position < line.size() && IsBlank(line[position]))
            ++position;
        if (position >= line.size())
            break;
        std::string argument;
        bool quoted = false;
        while (position < line.size() && (quoted || !IsBlank(line[position]))) {
            size_t backslashes = 0;
            while (position < line.size() && line[position] == '\\') {
                ++backslashes;
                ++position;
            }
            if (position < line.size() && line[position] == '"') {
                argument.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    argument += '"';
                } else {
                    quoted = !quoted;
                }
                ++position;
            } else {
                argument.append(backslashes, '\\');
                if (position < line.size() && (quoted || !IsBlank(line[position]))) {
                    argument += line[position++];
                }
            }
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

bool StartProcess(const char* line) {
    std::vector<std::string> arguments = SplitCommandLine(line ? line : "");
    if (arguments.empty()) {
        SetLastError(EINVAL);
        return false;
    }
    std::string program = ResolvePath(arguments[0]);
    MakeExecutable(program);
    arguments[0] = program;

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t child = 0;
    // A bare name that is no file here is looked up on PATH, as a shell would.
    bool search = program.find('/') == std::string::npos && access(program.c_str(), F_OK) != 0;
    int error = search
                    ? posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv.data(), environ)
                    : posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        SetLastError(error);
        return false;
    }
    // Nobody waits for the program, so a detached thread reaps it when it ends.
    std::thread([child] {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

void ExitProcess(int exitCode) {
    std::fflush(nullptr);
    _exit(exitCode);
}

int GetProcessId() {
    return static_cast<int>(getpid());
}

}  // namespace platform
