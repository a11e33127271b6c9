/*
 * Tests how a patcher replaces and restarts itself: splitting a command line into tokens, copying
 * the running program over a named path, retrying or giving up a copy, and starting the new
 * executable with the collected arguments. Each fixture test works in its own temporary directory
 * with a RecordingPatcher, drives the PatchDriver obtained from it, and checks the result through
 * files, log lines and the fields that PatchDriverTestPeer exposes. The command line must be set
 * before ParseCommandLine, and a patcher must be registered or named before RestartNow. The last
 * test adds the digest check that stands between registration and start.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "patcher/core/patch_driver.h"
#include "patcher/core/patcher.h"
#include "patcher/core/tokenizer.h"
#include "patcher/signing/sha256.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/process.h"
#include "tests/patcher/core/log_lines.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::LogTexts;
using testing_support::ReadFile;
using testing_support::RecordingPatcher;
using testing_support::TempDir;
using testing_support::WriteFile;

// Takes the text by value because the Tokenizer is given a mutable char pointer, which a string
// literal could not supply. The tokens are copied into strings, so the result does not depend on
// this local buffer.
std::vector<std::string> Tokens(std::string text, const char* delimiters, bool quoteAware) {
    Tokenizer tokenizer(text.data(), delimiters, quoteAware);
    std::vector<std::string> tokens;
    for (char* token = tokenizer.Next(); token != nullptr; token = tokenizer.Next()) {
        tokens.emplace_back(token);
    }
    return tokens;
}

TEST(TokenizerTest, CutsAtDelimitersAndHonoursQuotes) {
    struct Case {
        const char* text;
        const char* delimiters;
        bool quoteAware;
        std::vector<std::string> expected;
    };
    // With quoteAware set, a quoted part stays one token and loses its quotes, and an unclosed
    // quote runs to the end of the text. Without it, quotes are ordinary characters, so "a b" is
    // cut at the space. Empty pieces are dropped: ",A,,B," gives just A and B.
    const Case cases[] = {
        {"  a  b ", " ", true, {"a", "b"}},
        {"\"C:\\Game Dir\\P.exe\" x", " ", true, {"C:\\Game Dir\\P.exe", "x"}},
        {"'a b' c", " ", true, {"a b", "c"}},
        {"\"unclosed quote", " ", true, {"unclosed quote"}},
        {"\"a b\"", " ", false, {"\"a", "b\""}},
        {",A,,B,", ",", false, {"A", "B"}},
        {",", ",", false, {}},
        {"", " ", true, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Tokens(c.text, c.delimiters, c.quoteAware), c.expected) << c.text;
    }
}

// The own executable's name as the driver sees it (the test program's file name).
std::string OwnName() {
    std::string module = platform::GetModulePath();
    // If there is no backslash, rfind returns npos, npos + 1 wraps to 0, and the whole path is
    // returned.
    return module.substr(module.rfind('\\') + 1);
}

// Sets the process command line to the running program followed by arguments.
void SetCommandLine(std::vector<std::string> arguments) {
    std::string program = "/somewhere/" + OwnName();
    std::vector<char*> argv{program.data()};
    // Iterates by reference so that argv points into the strings of arguments itself; a loop copy
    // would leave dangling pointers. The vector must not grow while these pointers are in use.
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    platform::InitProcess(static_cast<int>(argv.size()), argv.data());
}

// A program path with a drive for a host path: "C:" and backslashes.
std::string DrivePath(const std::string& hostPath) {
    // For example, "/tmp/t/Patcher.exe" becomes "C:\tmp\t\Patcher.exe".
    std::string path = "C:" + hostPath;
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    return path;
}

class SelfUpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = platform::GetCurrentDirectory();
        // Tests pass bare names such as "Patcher.exe" to the driver, and these must resolve to the
        // files written below dir_.
        ASSERT_TRUE(platform::SetCurrentDirectory(dir_.path().c_str()));
        patcher_ = std::make_unique<RecordingPatcher>();
        driver_ = DriverOf(*patcher_);
        ASSERT_TRUE(driver_->OpenLogChannel(0, log().c_str(), "w"));
    }
    void TearDown() override {
        // Clears faults a test has armed, so that they cannot hit the file operations of the next
        // test.
        platform::fault::Reset();
        patcher_.reset();
        // Leaves the temporary directory before dir_ is destroyed, which happens after TearDown
        // together with the fixture.
        platform::SetCurrentDirectory(previous_.c_str());
    }
    std::string log() const { return dir_ / "patch.log"; }
    std::vector<std::string> LogLines() const { return LogTexts(log()); }
    size_t CountLines(const std::string& prefix) const {
        size_t count = 0;
        for (const std::string& line : LogLines()) {
            // Searching backwards from position 0 can match only at the start of the line, so this
            // is a prefix test.
            count += line.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return count;
    }

    TempDir dir_;
    std::string previous_;
    std::unique_ptr<RecordingPatcher> patcher_;
    // Not owned: it comes from patcher_ and must be fetched again whenever patcher_ is replaced.
    PatchDriver* driver_ = nullptr;
};

TEST_F(SelfUpdateTest, PatchPatcherCopiesTheRunningProgramOverTheNamedPath) {
    WriteFile(dir_ / OwnName(), "new patcher");
    WriteFile(dir_ / "Game Dir/Patcher.exe", "old patcher");
    // The target path contains a space, so it must come through parsing as a single token.
    SetCommandLine({"PATCHPATCHER", DrivePath(dir_ / "Game Dir/Patcher.exe")});

    driver_->ParseCommandLine();
    // The copy must have finished before the files and the log are looked at.
    driver_->WaitForThreads();

    EXPECT_EQ(ReadFile(dir_ / "Game Dir/Patcher.exe"), "new patcher");
    // The copy instruction and its path are used up by the parse; if they were kept, a restart
    // would carry them along.
    EXPECT_STREQ(PatchDriverTestPeer(driver_).relaunchArguments, "");
    EXPECT_STREQ(PatchDriverTestPeer(driver_).ownExecutable, OwnName().c_str());
    EXPECT_STREQ(PatchDriverTestPeer(driver_).patcherExecutable, OwnName().c_str());
    EXPECT_EQ(LogLines().back(), "File Copy: Complete\n");
}

// A second parse rebuilds the argument text instead of appending to it. The token with a space is
// stored in quotes, so that the next start reads it as one token again. The connection type is
// both applied and kept for the restart.
TEST_F(SelfUpdateTest, OtherTokensAreKeptForTheRestartAndNotDoubledByASecondParse) {
    SetCommandLine({"/patch", "inettype:2", "a b"});
    driver_->ParseCommandLine();
    driver_->ParseCommandLine();
    EXPECT_STREQ(PatchDriverTestPeer(driver_).relaunchArguments, "/patch inettype:2 \"a b\"");
    EXPECT_EQ(driver_->GetConnectionType(), 2);
    EXPECT_FALSE(PatchDriverTestPeer(driver_).copyStarted.load());
}

// An unusable value leaves the type at -1, and the token is still kept for the restart. The name
// is matched without regard to case, as "INETTYPE:3" shows.
TEST_F(SelfUpdateTest, ConnectionTypeOptionNeedsANumberInRange) {
    for (const char* token : {"inetType:9", "inettype:", "xinetTYPE:-1"}) {
        SetCommandLine({token});
        driver_->ParseCommandLine();
        EXPECT_EQ(driver_->GetConnectionType(), -1) << token;
        EXPECT_STREQ(PatchDriverTestPeer(driver_).relaunchArguments, token);
    }
    SetCommandLine({"INETTYPE:3"});
    driver_->ParseCommandLine();
    EXPECT_EQ(driver_->GetConnectionType(), 3);
}

// The full text would have 6 + 1 + 300 = 307 characters. The long argument is cut, not dropped, so
// "/patch " is followed by 248 of the 300 x's.
TEST_F(SelfUpdateTest, ArgumentsAreCutAt255Characters) {
    driver_->AppendArgument("/patch");
    driver_->AppendArgument(std::string(300, 'x').c_str());
    EXPECT_EQ(std::strlen(PatchDriverTestPeer(driver_).relaunchArguments), 255u);
    EXPECT_EQ(std::string(PatchDriverTestPeer(driver_).relaunchArguments, 7), "/patch ");
}

// The stored arguments tell the newly started patcher to copy itself over Crownfall.exe, the same
// instruction that ParseCommandLine carries out.
TEST_F(SelfUpdateTest, OnlyTheFirstRegistrationCounts) {
    driver_->RegisterPatcherUpdate("spatchfile_3.exe", "Crownfall.exe");
    driver_->RegisterPatcherUpdate("other.exe", "Other.exe");
    EXPECT_STREQ(PatchDriverTestPeer(driver_).patcherExecutable, "spatchfile_3.exe");
    EXPECT_STREQ(PatchDriverTestPeer(driver_).relaunchArguments, "PatchPatcher Crownfall.exe");
}

// A null name registers nothing and leaves room for a later registration. "new\Crownfall.exe"
// contains the target name, so it becomes the program to start, but no PatchPatcher instruction is
// added.
TEST_F(SelfUpdateTest, RegistrationWhoseNameHoldsTheTargetAddsNoCopyInstruction) {
    driver_->RegisterPatcherUpdate(nullptr, "Crownfall.exe");
    EXPECT_FALSE(PatchDriverTestPeer(driver_).updateRegistered);
    driver_->RegisterPatcherUpdate("new\\Crownfall.exe", "Crownfall.exe");
    EXPECT_STREQ(PatchDriverTestPeer(driver_).patcherExecutable, "new\\Crownfall.exe");
    EXPECT_STREQ(PatchDriverTestPeer(driver_).relaunchArguments, "");
}

TEST_F(SelfUpdateTest, CopyOntoItselfLeavesTheFileAlone) {
    WriteFile(dir_ / "Patcher.exe", "patcher");
    // An old time serves as a marker: rewriting the file with identical bytes would leave the
    // content equal but change the time.
    testing_support::SetModificationTime(dir_ / "Patcher.exe", 1000);
    driver_->CopyPatcherFile("Patcher.exe", "Patcher.exe", true);
    EXPECT_EQ(ReadFile(dir_ / "Patcher.exe"), "patcher");
    platform::FileTimes times;
    ASSERT_TRUE(platform::GetFileTimes("Patcher.exe", &times));
    EXPECT_EQ(times.lastWrite, 1000);
    EXPECT_EQ(CountLines("File Copy"), 0u);
}

TEST_F(SelfUpdateTest, RelativePathsAreTakenBelowTheProductRootAndOnlyOneCopyRuns) {
    WriteFile(dir_ / "root/new.exe", "new");
    WriteFile(dir_ / "root/Patcher.exe", "old");
    // The files exist only below root, not in the current directory, so the bare names are found
    // only if the product root is put in front. snprintf keeps the text within the fixed array and
    // terminated.
    std::snprintf(PatchDriverTestPeer(driver_).productRoot,
                  sizeof PatchDriverTestPeer(driver_).productRoot, "%s",
                  DrivePath(dir_ / "root").c_str());
    driver_->CopyPatcherFile("new.exe", "Patcher.exe", true);
    driver_->CopyPatcherFile("Patcher.exe", "new.exe", true);
    EXPECT_EQ(ReadFile(dir_ / "root/Patcher.exe"), "new");
    EXPECT_EQ(ReadFile(dir_ / "root/new.exe"), "new");
}

TEST_F(SelfUpdateTest, AbsolutePathsWithoutADriveAreTakenAsTheyAre) {
    WriteFile(dir_ / "new.exe", "new");
    WriteFile(dir_ / "Game Dir/Patcher.exe", "old");
    // Nothing exists below this root, so the copy could not find its source if the root were put
    // before an absolute path.
    std::snprintf(PatchDriverTestPeer(driver_).productRoot,
                  sizeof PatchDriverTestPeer(driver_).productRoot, "%s",
                  DrivePath(dir_ / "elsewhere").c_str());
    driver_->CopyPatcherFile((dir_ / "new.exe").c_str(), (dir_ / "Game Dir/Patcher.exe").c_str(),
                             true);
    EXPECT_EQ(ReadFile(dir_ / "Game Dir/Patcher.exe"), "new");
    EXPECT_EQ(LogLines().back(), "File Copy: Complete\n");
}

TEST_F(SelfUpdateTest, DestinationInUseIsTriedAgain) {
    WriteFile(dir_ / "new.exe", "new");
    WriteFile(dir_ / "Patcher.exe", "old");
    // The first two attempts to open the destination fail and log one line each; the third goes
    // through, hence the count of 2 below.
    platform::fault::Arm(platform::fault::Operation::OpenWrite, "Patcher.exe", 2);
    driver_->CopyPatcherFile("new.exe", "Patcher.exe", true);
    EXPECT_EQ(ReadFile(dir_ / "Patcher.exe"), "new");
    EXPECT_EQ(CountLines("File Copy: Couldn't open Dest File "), 2u);
}

// Cancelling is noticed before the first open: although the source is missing, not even one failed
// attempt is logged.
TEST_F(SelfUpdateTest, CancelEndsTheRetries) {
    patcher_->SetCancelled(true);
    driver_->CopyPatcherFile("missing.exe", "Patcher.exe", true);
    EXPECT_EQ(CountLines("File Copy: Couldn't open"), 0u);
    EXPECT_FALSE(testing_support::Exists(dir_ / "Patcher.exe"));
}

TEST_F(SelfUpdateTest, FullDiskIsNotReportedAsACompleteCopy) {
    // 4096 bytes exceed the 1000 at which the disk is made full, so the write breaks off partway
    // through.
    WriteFile(dir_ / "new.exe", std::string(4096, 'n'));
    WriteFile(dir_ / "Patcher.exe", "old patcher");
    // The copy is written beside the destination and then renamed over it.
    platform::fault::ArmDiskFull(dir_ / "Patcher.exe.new", 1000);
    driver_->CopyPatcherFile("new.exe", "Patcher.exe", true);
    EXPECT_EQ(CountLines("File Copy: Couldn't write Dest File "), 1u);
    EXPECT_EQ(CountLines("File Copy: Complete"), 0u);
    // The old patcher is still whole, and nothing of the cut-off copy is left.
    EXPECT_EQ(ReadFile(dir_ / "Patcher.exe"), "old patcher");
    EXPECT_FALSE(testing_support::Exists(dir_ / "Patcher.exe.new"));
}

TEST_F(SelfUpdateTest, RestartStartsThePatcherWithItsArgumentsAndMultiple) {
    const std::string out = dir_ / "arguments.txt";
    // The script writes one argument per line to a ".part" file and then renames it. The polling
    // below therefore never sees a half-written result.
    WriteFile(dir_ / "patcher.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                       out + ".part\nmv " + out + ".part " + out + "\n");
    std::snprintf(PatchDriverTestPeer(driver_).patcherExecutable,
                  sizeof PatchDriverTestPeer(driver_).patcherExecutable, "%s",
                  (dir_ / "patcher.sh").c_str());
    driver_->AppendArgument("/patch");
    driver_->AppendArgument("a b");

    driver_->RestartNow(false);

    // Without an exit request, the restart still stops the patch work and cancels the patcher, but
    // the process goes on running.
    EXPECT_TRUE(PatchDriverTestPeer(driver_).abort.load());
    EXPECT_TRUE(patcher_->IsCancelled());
    EXPECT_FALSE(PatchDriverTestPeer(driver_).exitRequested.load());
    // Polled for up to a minute: starting a shell may take long on a loaded machine.
    for (int i = 0; i < 6000 && !testing_support::Exists(out); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ReadFile(out), "/patch\na b\n/multiple\n");
}

TEST_F(SelfUpdateTest, RestartWithExitEndsTheProcessWhenTheWorkerFinishes) {
    std::snprintf(PatchDriverTestPeer(driver_).patcherExecutable,
                  sizeof PatchDriverTestPeer(driver_).patcherExecutable, "%s",
                  (dir_ / "no-such-program").c_str());
    // The statement runs in a child process. SetWorkerRunning(false) must end it with code 0; if
    // it returned, _Exit(3) would give a different code and fail the test. The program to start
    // does not exist, so the exit does not depend on a successful start.
    EXPECT_EXIT(
        {
            driver_->RestartNow(true);
            driver_->SetWorkerRunning(false);
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

// A new patcher is downloaded code: it runs only when its bytes are the ones the manifest's
// SHA-256 names, and a verified release must name them.
TEST_F(SelfUpdateTest, NewPatcherStartsOnlyWhenItMatchesItsSha256) {
    const std::string ran = dir_ / "ran.txt";
    // The script's only effect is to create the marker file, so the marker's existence shows that
    // it was started.
    const std::string program = "#!/bin/sh\ntouch " + ran + "\n";
    const std::string programPath = dir_ / "spatchfile_1.exe";
    WriteFile(programPath, program);
    const std::string good = Sha256Hex(Sha256Of(program.data(), program.size()));
    // A digest that is given must match whether or not the release is verified. A missing digest
    // is accepted only for an unverified release.
    struct Case {
        const char* what;
        bool verified;
        std::string digest;
        bool starts;
    } cases[] = {
        {"verified, matching", true, good, true},
        {"verified, other bytes", true, std::string(64, '0'), false},
        {"verified, no digest", true, "", false},
        {"unverified, other bytes", false, std::string(64, '0'), false},
        {"unverified, no digest", false, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the marker of an earlier row, which would otherwise count as a start in this
        // one.
        std::remove(ran.c_str());
        // Each row needs a fresh patcher because a driver accepts only its first registration.
        patcher_ = std::make_unique<RecordingPatcher>(testing_support::Notation::Tree);
        driver_ = DriverOf(*patcher_);
        PatchDriverTestPeer(driver_).releaseVerified = c.verified;
        driver_->SetPatcherDigest(c.digest.empty() ? nullptr : c.digest.c_str());
        driver_->RegisterPatcherUpdate(programPath.c_str(), "Crownfall.exe");
        driver_->RestartNow(false);
        // Waits up to 6000 × 10 ms, one minute, and only in rows where a start is expected.
        for (int i = 0; c.starts && i < 6000 && !testing_support::Exists(ran); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!c.starts) {
            // Gives a wrongly started script time to leave its marker; checking at once could miss
            // it.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_EQ(c.starts, testing_support::Exists(ran));
        // A refused start reports kResultDigest exactly once, and a permitted one reports no
        // error.
        EXPECT_EQ(c.starts ? std::vector<int>{} : std::vector<int>{kResultDigest},
                  patcher_->ErrorCodes());
    }
}
