/*
 * Checks how command lines are split, quoted and rebuilt, and how programs are started and the own
 * process is ended. The string tests compare results directly. The tests that start programs let
 * the child write into a temporary directory and poll for that file, since StartProcess hands back
 * no exit code or output here. Files must therefore be waited for before they are read.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/error.h"
#include "platform/file.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using Arguments = std::vector<std::string>;

// Waits up to ten seconds for a file a started program writes.
bool AppearsSoon(const std::string& path) {
    // 1000 rounds of 10 ms give the ten seconds.
    for (int i = 0; i < 1000; ++i) {
        // Existence alone is not enough: a shell creates the target of ">" before the command has
        // written to it.
        if (Exists(path) && !ReadFile(path).empty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Blanks and tabs separate arguments outside quotes, and runs of them count once. Quotes can open
// in the middle of a word, so a"b c"d is the single argument "ab cd". An empty pair of quotes is
// an argument of its own, while a line of blanks has none, and a quote left open runs to the end
// of the line.
TEST(PlatformProcessTest, SplitCommandLineFollowsTheQuotingRules) {
    struct Case {
        const char* line;
        Arguments arguments;
    } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"game.exe", {"game.exe"}},
        {"  a  b\tc ", {"a", "b", "c"}},
        {"\"C:\\Program Files\\Game\\game.exe\" -x", {"C:\\Program Files\\Game\\game.exe", "-x"}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"\" x", {"", "x"}},
        {"a\\\\b", {"a\\\\b"}},         // backslashes not before a quote are literal
        {"a\\\"b", {"a\"b"}},           // 2n+1 backslashes: n and a literal quote
        {"\"a\\\\\" b", {"a\\", "b"}},  // 2n backslashes: n, and the quote closes
        {"a\\\\\\\"b", {"a\\\"b"}},     // three backslashes and a quote
        {"\"unterminated arg", {"unterminated arg"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.arguments, platform::SplitCommandLine(c.line)) << c.line;
}

// QuoteArgument must be the inverse of SplitCommandLine. The hard case is "dir with\\": it needs
// quotes for its blank, and its last backslash must be doubled, or it would escape the closing
// quote and swallow the next argument.
TEST(PlatformProcessTest, QuotedArgumentsSplitBackUnchanged) {
    Arguments arguments = {"plain",       "with space", "",           "tab\there", "quote\"inside",
                           "trailing\\",  "dir with\\", "\\\\server", "a\\\"b",    "\"",
                           "C:\\Games\\X"};
    std::string line;
    for (const std::string& argument : arguments) {
        line += platform::QuoteArgument(argument) + " ";
    }
    // The line ends in a blank after the last argument; that must not add an empty argument.
    EXPECT_EQ(arguments, platform::SplitCommandLine(line));
    EXPECT_EQ("plain", platform::QuoteArgument("plain"));
    EXPECT_EQ("\"with space\"", platform::QuoteArgument("with space"));
    EXPECT_EQ("\"\"", platform::QuoteArgument(""));
}

TEST(PlatformProcessTest, InitProcessRebuildsBothCommandLines) {
    char program[] = "/opt/Crown Fall/game";
    char first[] = "-patch";
    char second[] = "a b";
    char* argv[] = {program, first, second, nullptr};
    platform::InitProcess(3, argv);
    // The full line starts with the program, quoted for its blank; the second form begins after
    // it.
    EXPECT_STREQ("\"/opt/Crown Fall/game\" -patch \"a b\"", platform::GetCommandLine());
    EXPECT_STREQ("-patch \"a b\"", platform::GetCommandLineArguments());
    // The program lower-cases the line in place.
    platform::GetCommandLineArguments()[1] = 'P';
    // A later call returns the same buffer, so the change made through the pointer is still there.
    EXPECT_STREQ("-Patch \"a b\"", platform::GetCommandLineArguments());

    // A second call replaces both lines. The count decides, not the null at the end of argv: with
    // 1 the two arguments still in the array are ignored.
    platform::InitProcess(1, argv);
    EXPECT_STREQ("", platform::GetCommandLineArguments());
}

TEST(PlatformProcessTest, StartProcessRunsAProgramWithItsArguments) {
    TempDir dir;
    std::string output = dir / "out.txt";
    // A bare name is looked up on PATH.
    std::string line =
        "sh -c \"printf '%s|%s' \\\"$0\\\" \\\"$1\\\" > " + output + "\" \"first arg\" second";
    // After splitting, sh receives the script as one argument. For "sh -c" the first argument
    // behind the script is $0 and the second $1, which is why "first arg" is printed before the
    // bar.
    ASSERT_TRUE(platform::StartProcess(line.c_str()));
    ASSERT_TRUE(AppearsSoon(output));
    EXPECT_EQ("first arg|second", ReadFile(output));
}

TEST(PlatformProcessTest, StartProcessGivesTheOwnerExecutePermissionFirst) {
    TempDir dir;
    std::string script = dir / "Update Helper.sh";
    std::string output = dir / "ran.txt";
    WriteFile(script, "#!/bin/sh\necho \"$1\" > \"" + output + "\"\n");
    // Takes away every execute bit, so the start can succeed only if StartProcess sets one itself.
    ASSERT_EQ(0, chmod(script.c_str(), 0644));

    // A program path with backslashes and another letter case, as the program names it.
    std::string program = dir.path() + "\\update helper.SH";
    // The path contains a blank, so it has to be quoted to stay one argument. It also has to be
    // resolved ignoring case before the permission can be changed.
    ASSERT_TRUE(platform::StartProcess(("\"" + program + "\" done").c_str()));
    ASSERT_TRUE(AppearsSoon(output));
    EXPECT_EQ("done\n", ReadFile(output));
    struct stat status;
    ASSERT_EQ(0, stat(script.c_str(), &status));
    EXPECT_TRUE(status.st_mode & S_IXUSR);
}

TEST(PlatformProcessTest, StartedProgramDoesNotInheritOpenFiles) {
    TempDir dir;
    std::string open = dir / "open-game-file.dat";
    std::string output = dir / "fds.txt";
    platform::File file;
    ASSERT_TRUE(file.Open(open.c_str(), "wb"));
    // A bare name is looked up on PATH.
    std::string line = "sh -c \"ls -l /proc/$$/fd > " + output + "; echo end >> " + output + "\"";
    // $$ is the process id of the shell, so ls lists the shell's own descriptors as links to their
    // files. An inherited game file would show up there by name.
    ASSERT_TRUE(platform::StartProcess(line.c_str()));
    ASSERT_TRUE(AppearsSoon(output));
    // AppearsSoon returns at the first bytes, when the listing may still be incomplete. The word
    // "end" is written after ls has finished, so it marks the whole list.
    for (int i = 0; i < 1000 && ReadFile(output).find("end") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(std::string::npos, ReadFile(output).find("open-game-file")) << ReadFile(output);
}

TEST(PlatformProcessTest, StartProcessReportsAMissingProgram) {
    TempDir dir;
    // A program that cannot be found is reported to the caller at once, with the system's error. A
    // line without any argument names no program and gives EINVAL instead.
    EXPECT_FALSE(platform::StartProcess((dir / "none").c_str()));
    EXPECT_EQ(ENOENT, platform::LastError());
    EXPECT_FALSE(platform::StartProcess("   "));
    EXPECT_EQ(EINVAL, platform::LastError());
}

TEST(PlatformProcessTest, ExitProcessFlushesStdioAndEndsFromAnotherThread) {
    TempDir dir;
    std::string path = dir / "flushed.txt";
    // The statement runs in a child process, so the exit does not end the test program. The file
    // is neither flushed nor closed there: its text reaches the disk only if ExitProcess flushes
    // stdio, and the code 7 must come through although a second thread makes the call.
    EXPECT_EXIT(
        {
            std::FILE* file = std::fopen(path.c_str(), "w");
            std::fputs("buffered", file);
            std::thread([] { platform::ExitProcess(7); }).join();
        },
        testing::ExitedWithCode(7), "");
    EXPECT_EQ("buffered", ReadFile(path));
    EXPECT_EQ(static_cast<int>(getpid()), platform::GetProcessId());
}

}  // namespace
