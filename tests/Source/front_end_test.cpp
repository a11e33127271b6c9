// The built program end to end against nginx: a game directory with the old version, the
// patcher and a game stand-in that records its command line; the patcher checks, asks, patches,
// shows the change log, restarts itself with "/multiple", and the restarted patcher starts the
// game. Run headless, in a terminal (tmux) and in a window (Xvfb).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "patcher/signing/sha256.h"
#include "tests/support/child_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/patch_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_and_shell.h"

namespace {

using testing_support::PatchServer;
using testing_support::Shell;
using testing_support::TempDir;
using testing_support::WaitFor;

// The built program is copied out of the build tree into a fresh game directory for each run,
// because a run renames, replaces and writes files beside itself.
const std::string kProgram = std::string(CROWNFALL_BINARY_DIR) + "/Source/Crownfall";
const std::string kTextTable = std::string(CROWNFALL_SOURCE_DIR) + "/data/globaltext.txt";

// Writes its arguments, as the game received them, next to itself.
constexpr char kGameStandIn[] = "#!/bin/sh\nprintf '%s\\n' \"$*\" > game_started.txt\n";

// Gives a test one patch server and one game directory holding the old version. Settings reach the
// patcher through environment variables, which a spawned child inherits, so a test must set its
// own before it spawns.
class FrontEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        // Points the patcher at this fixture's server on the loopback address, with the port read
        // from the running server. A test that needs another server overwrites the variable after
        // SetUp.
        setenv("CROWNFALL_PATCH_SERVER", ("127.0.0.1:" + std::to_string(server_.port())).c_str(),
               1);
        // An answer inherited from the shell that runs the tests would answer the prompt in the
        // test that expects none.
        unsetenv("CROWNFALL_ANSWER");
        server_.WriteOldTree(game_.path());
        // copy_file throws when its target exists, so the old tree must not itself contain a file
        // of this name or of the text table's.
        std::filesystem::copy_file(kProgram, game_ / "Crownfall");
        std::filesystem::copy_file(kTextTable, game_ / "globaltext.txt");
        testing_support::WriteFile(game_ / "Crownfall.ree", kGameStandIn);
        // A returning player: the profile exists, so the run is not quiet.
        testing_support::WriteFile(game_ / "profile00.ppr", "");
    }
    // The environment belongs to the whole test process. Values left here would reach the patchers
    // that later tests spawn, some of which set no front end or server of their own.
    void TearDown() override {
        unsetenv("CROWNFALL_FRONTEND");
        unsetenv("CROWNFALL_ANSWER");
        unsetenv("CROWNFALL_PATCH_SERVER");
    }

    std::string GameStarted() const {
        const std::string path = game_ / "game_started.txt";
        return testing_support::Exists(path) ? testing_support::ReadFile(path) : "";
    }
    bool WaitForGame() const {
        return WaitFor([this] { return !GameStarted().empty(); }, 60);
    }

    // The new version everywhere, the marker gone, the restart seen, the game given the
    // lowered command line with the restart's "/multiple".
    void ExpectPatchedAndStarted() const {
        // The game start is the last step of the chain, so the files are compared only after it;
        // sooner, the patcher could still be writing them. A failed ASSERT here leaves this
        // helper, not the test that called it.
        ASSERT_TRUE(WaitForGame());
        for (const auto& [path, bytes] : server_.ExpectedTree()) {
            ASSERT_TRUE(testing_support::Exists(game_ / path)) << path;
            EXPECT_EQ(bytes, testing_support::ReadFile(game_ / path)) << path;
        }
        EXPECT_FALSE(testing_support::Exists(game_ / "oak/Patch.hlf"));
        // "$*" joins the arguments with single spaces and printf adds the newline. The whole line
        // is compared, so a missing, repeated or reordered argument fails too.
        EXPECT_EQ("/patch -window /multiple\n", GameStarted());
    }

    // Members are destroyed in reverse order, so the server outlives the game directory that was
    // patched from it.
    PatchServer server_;
    TempDir game_;
};

TEST_F(FrontEndTest, HeadlessRunPatchesRestartsAndStartsTheGame) {
    setenv("CROWNFALL_FRONTEND", "headless", 1);
    setenv("CROWNFALL_ANSWER", "yes", 1);
    const std::string log = game_ / "output.txt";
    // The mixed case is deliberate: "/PaTcH -Window" has to reach the game as "/patch -window",
    // which ExpectPatchedAndStarted compares.
    const pid_t pid = testing_support::SpawnChild({game_ / "Crownfall", "/PaTcH", "-Window"}, log);
    ASSERT_GT(pid, 0);
    ExpectPatchedAndStarted();
    const std::string output = testing_support::ReadFile(log);
    EXPECT_NE(std::string::npos, output.find("== Checking for Updates ==")) << output;
    EXPECT_NE(std::string::npos, output.find("MB is ready for Crownfall.")) << output;
    EXPECT_NE(std::string::npos, output.find("== Updating Crownfall ==")) << output;
    // The release's change text, once: not again when the restarted patcher finds nothing.
    const size_t changes = output.find("== What's New in Crownfall ==");
    // Must be an ASSERT: npos + 1 wraps to 0, so with no heading at all the next search would
    // start at the beginning, find nothing and pass.
    ASSERT_NE(std::string::npos, changes) << output;
    EXPECT_EQ(std::string::npos, output.find("== What's New in Crownfall ==", changes + 1))
        << output;
    // Searching from the heading's position makes the change text count only when it follows the
    // heading.
    EXPECT_NE(std::string::npos, output.find("- faster loading", changes)) << output;
    // The patch log beside the program holds both processes, each after its header.
    const std::string patchLog = testing_support::ReadFile(game_ / "patch.log");
    const size_t first = patchLog.find("==== Patcher process ");
    ASSERT_NE(std::string::npos, first) << patchLog;
    EXPECT_NE(std::string::npos, patchLog.find("==== Patcher process ", first + 1));
    // The restart's argument has to appear after the first process's header, which ties the log to
    // the command line and not just to the two headers.
    EXPECT_NE(std::string::npos, patchLog.find("/multiple", first)) << patchLog;
    // 0x1b starts a terminal control sequence. Headless output goes to a file here and has to stay
    // plain text.
    EXPECT_EQ(std::string::npos, output.find('\x1b')) << "no escape codes";
    // Under the sanitizer builds the program reports its own faults into the same output.
    EXPECT_EQ(std::string::npos, output.find("Sanitizer")) << output;
}

TEST_F(FrontEndTest, HeadlessRunWithoutAnAnswerDeclinesAndSaysHowToAccept) {
    setenv("CROWNFALL_FRONTEND", "headless", 1);
    const std::string log = game_ / "output.txt";
    const pid_t pid = testing_support::SpawnChild({game_ / "Crownfall", "/patch"}, log);
    ASSERT_GT(pid, 0);
    // No game is expected, so there is no start to wait for. That the game is absent and the files
    // unchanged means something only once the patcher has ended.
    ASSERT_TRUE(WaitFor([pid] { return !testing_support::ChildRunning(pid); }, 30));
    const std::string output = testing_support::ReadFile(log);
    EXPECT_NE(std::string::npos, output.find("Set CROWNFALL_ANSWER=yes to accept.")) << output;
    // Declined by a returning player: nothing installed, no game.
    EXPECT_EQ("", GameStarted());
    for (const auto& [path, bytes] : server_.OldTree()) {
        EXPECT_EQ(bytes, testing_support::ReadFile(game_ / path)) << path;
    }
}

// An error the player is shown says where the patch log is.
TEST_F(FrontEndTest, AnErrorNamesThePatchLog) {
    testing_support::FaultServer server;  // no manifest: every path answers 404
    // Replaces the address that SetUp stored; the last argument, 1, lets setenv overwrite it.
    // TearDown removes it as usual.
    setenv("CROWNFALL_PATCH_SERVER", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
    setenv("CROWNFALL_FRONTEND", "headless", 1);
    const std::string log = game_ / "output.txt";
    const pid_t pid = testing_support::SpawnChild({game_ / "Crownfall", "/patch"}, log);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([pid] { return !testing_support::ChildRunning(pid); }, 30));
    const std::string output = testing_support::ReadFile(log);
    // The expected path is resolved with canonical because the temporary directory may be reached
    // through a symbolic link, while the message gives the resolved path.
    EXPECT_NE(std::string::npos,
              output.find("The patch log " + std::filesystem::canonical(game_.path()).string() +
                          "/patch.log tells more"))
        << output;
    EXPECT_TRUE(testing_support::Exists(game_ / "patch.log"));
}

TEST_F(FrontEndTest, TerminalRunTakesItsAnswersFromTheKeyboard) {
    // "command -v" prints where a program is found and nothing when it is not, so empty output
    // means the test cannot run here and is skipped.
    if (Shell("command -v tmux").empty()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    // The process id keeps test programs running at the same time from typing into each other's
    // session.
    const std::string session = "crownfall" + std::to_string(::getpid());
    // Prints the pane's visible text, so the checks below see what a player would see and not the
    // raw output with its control codes.
    const std::string screen = "tmux capture-pane -p -t " + session;
    // The shell stays so that the restarted patcher keeps the terminal after the first ends.
    Shell("tmux new-session -d -s " + session + " -x 100 -y 40 \"env TZ=UTC CROWNFALL_FRONTEND=" +
          "terminal CROWNFALL_PATCH_SERVER=$CROWNFALL_PATCH_SERVER " + game_ / "Crownfall" +
          " /PaTcH -Window; sleep 60\"");
    // Captures the screen anew at each poll until the text appears. Keys are sent after such a
    // wait, so that they meet the prompt they are meant for.
    auto shows = [&](const char* text) {
        return WaitFor([&] { return Shell(screen).find(text) != std::string::npos; }, 30);
    };
    ASSERT_TRUE(shows("Press y for Yes")) << Shell(screen);
    EXPECT_NE(std::string::npos, Shell(screen).find("MB is ready for Crownfall.")) << Shell(screen);
    Shell("tmux send-keys -t " + session + " y");
    ASSERT_TRUE(shows("What's New in Crownfall")) << Shell(screen);
    Shell("tmux send-keys -t " + session + " Enter");
    // The restarted patcher checks again, finds nothing and starts the game.
    ASSERT_TRUE(WaitFor(
        [&] {
            // Enter is sent again at each poll, so the test need not know when the restarted
            // patcher is ready for a key.
            Shell("tmux send-keys -t " + session + " Enter");
            return !GameStarted().empty();
        },
        60));
    ExpectPatchedAndStarted();
    // The shell is still in its sleep at this point; ending the session ends it too.
    Shell("tmux kill-session -t " + session);
}

}  // namespace

namespace {

// Starts the patcher under its staged name and follows the swap by content: the placeholder texts
// "old patcher" and "old game" show which file ended up where.
TEST(StagedPatcherTest, AStagedPatcherReplacesTheCanonicalOneAndStartsTheGame) {
    TempDir game;
    std::filesystem::copy_file(kProgram, game / "_rownfall");
    std::filesystem::copy_file(kTextTable, game / "globaltext.txt");
    testing_support::WriteFile(game / "Crownfall", "old patcher");
    testing_support::WriteFile(game / "Crownfall.ree", "old game");
    // The staged game executable doubles as the run decision's "nothing pending" marker.
    testing_support::WriteFile(game / "_rownfall.ree", kGameStandIn);
    // Without a profile the run would count as a first one and check for updates, and this test
    // has no server to answer it.
    testing_support::WriteFile(game / "profile00.ppr", "");
    const pid_t pid =
        testing_support::SpawnChild({game / "_rownfall", "-Window", "MiXeD"}, game / "out.txt");
    ASSERT_GT(pid, 0);
    const std::string started = game / "game_started.txt";
    ASSERT_TRUE(WaitFor(
        [&] {
            return testing_support::Exists(started) && !testing_support::ReadFile(started).empty();
        },
        30))
        << testing_support::ReadFile(game / "out.txt");
    // Both arguments arrive in lower case, and without "/multiple", since no patch was installed.
    EXPECT_EQ("-window mixed\n", testing_support::ReadFile(started));
    // The running program has taken the canonical name byte for byte, and the file it displaced is
    // kept as temp.old.
    EXPECT_EQ(testing_support::ReadFile(kProgram), testing_support::ReadFile(game / "Crownfall"));
    EXPECT_EQ("old patcher", testing_support::ReadFile(game / "temp.old"));
    EXPECT_TRUE(testing_support::Exists(game / "temp2.old"));
    EXPECT_FALSE(testing_support::Exists(game / "_rownfall"));
    EXPECT_EQ(kGameStandIn, testing_support::ReadFile(game / "Crownfall.ree"));
}

// A game executable that cannot be run is said so, and the program ends with its own status.
TEST(GameStartTest, AGameThatCannotBeStartedIsToldAndEndsWithANonZeroStatus) {
    TempDir game;
    std::filesystem::copy_file(kProgram, game / "Crownfall");
    std::filesystem::copy_file(kTextTable, game / "globaltext.txt");
    const std::string staged = "not a program\n";
    testing_support::WriteFile(game / "_rownfall.ree", staged);
    // The recorded digest is the true one, so the staged file passes its check and is swapped in,
    // and the failure comes from starting it. A line is the hex digest, two spaces and the file
    // name.
    testing_support::WriteFile(
        game / "staged.sha256",
        Sha256Hex(Sha256Of(staged.data(), staged.size())) + "  _rownfall.ree\n");
    testing_support::WriteFile(game / "profile00.ppr", "");
    setenv("CROWNFALL_FRONTEND", "headless", 1);
    const pid_t pid = testing_support::SpawnChild({game / "Crownfall"}, game / "out.txt");
    // The child received its copy of the environment when it was spawned, so the variable can go
    // at once. There is no fixture here to remove it later.
    unsetenv("CROWNFALL_FRONTEND");
    ASSERT_GT(pid, 0);
    int status = 0;
    // waitpid is used in place of polling because the exit status itself is under test.
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(10, WEXITSTATUS(status));
    const std::string output = testing_support::ReadFile(game / "out.txt");
    // The message names Crownfall.ree, although only _rownfall.ree was written: the swap came
    // before the attempted start. The match stops at the bracket, so the reason inside it is left
    // open.
    EXPECT_NE(std::string::npos, output.find("The game could not be started: Crownfall.ree ("))
        << output;
}

// Nothing pending, so the game starts at once, from the staged game executable only when that
// is the one the last manifest named.
TEST(StagedGameStartTest, TheStagedGameIsStartedOnlyWhenItMatchesItsRecordedSha256) {
    const std::string staged = std::string(kGameStandIn) + "# the new version\n";
    for (const bool matches : {true, false}) {
        SCOPED_TRACE(matches ? "matches" : "does not match");
        TempDir game;
        std::filesystem::copy_file(kProgram, game / "Crownfall");
        std::filesystem::copy_file(kTextTable, game / "globaltext.txt");
        testing_support::WriteFile(game / "Crownfall.ree", "old game");
        testing_support::WriteFile(game / "_rownfall.ree", staged);
        testing_support::SetModificationTime(game / "_rownfall.ree", PatchServer::kOldTime);
        testing_support::WriteFile(game / "profile00.ppr", "");
        // Sixty-four times "a" has the form of a SHA-256 in hex, so the second round tests a wrong
        // digest and not a malformed record.
        const std::string digest =
            matches ? Sha256Hex(Sha256Of(staged.data(), staged.size())) : std::string(64, 'a');
        testing_support::WriteFile(game / "staged.sha256", digest + "  _rownfall.ree\n");
        setenv("CROWNFALL_FRONTEND", "headless", 1);
        const pid_t pid = testing_support::SpawnChild({game / "Crownfall"}, game / "out.txt");
        unsetenv("CROWNFALL_FRONTEND");
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitFor([pid] { return !testing_support::ChildRunning(pid); }, 30));
        const std::string started = game / "game_started.txt";
        // The patcher may end before the game has written its file, so a matching round waits for
        // that too. In the other round the patcher's end is all there is to wait for.
        if (matches) {
            ASSERT_TRUE(WaitFor([&] { return testing_support::Exists(started); }, 30));
        }
        const std::string output = testing_support::ReadFile(game / "out.txt");
        // Comparing two truth values covers both rounds: the complaint must be there when the
        // digest differs and must be missing when it matches.
        EXPECT_EQ(!matches, output.find("does not match its SHA-256") != std::string::npos)
            << output;
        EXPECT_EQ(matches, testing_support::Exists(started));
        EXPECT_EQ(matches ? staged : "old game", testing_support::ReadFile(game / "Crownfall.ree"));
        // A swap copies the staged file and leaves it in place, while a refused file is removed.
        EXPECT_EQ(matches, testing_support::Exists(game / "_rownfall.ree"));
    }
}

}  // namespace

namespace {

// Adds nothing to the fixture but a suite name of its own. The cases use its server and its
// clean-up of the environment, but build their own game directories.
class RunDecisionTest : public FrontEndTest {};

TEST_F(RunDecisionTest, MarkerFilesAndTheCommandLineDecideWhatThePlayerSees) {
    struct Case {
        const char* name;
        // What the case starts from: the unfinished-patch marker, a staged game executable and a
        // player profile, each present or absent.
        bool marker, staged, profile;
        const char* answer;
        // What the run must show: the question about the unfinished patch, the update check, and
        // the new version in place. In "unfinished, no" the question appears, but there is no
        // check and no patch, and the game gets plain "-window".
        bool asksToResume, checks, patched;
    };
    const Case cases[] = {
        // Nothing pending: straight to the game, without a line of output.
        {"nothing pending", false, true, true, "yes", false, false, false},
        // An unfinished patch: No starts the game unchecked, Yes checks and completes it.
        {"unfinished, no", true, true, true, "no", true, false, false},
        {"unfinished, yes", true, true, true, "yes", true, true, true},
        // A first run that declines still starts the game.
        {"first run, declined", false, true, false, "no", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case, since a finished run leaves behind its log, the game's
        // record and perhaps patched files, which would change the next decision.
        TempDir game;
        server_.WriteOldTree(game.path());
        std::filesystem::copy_file(kProgram, game / "Crownfall");
        std::filesystem::copy_file(kTextTable, game / "globaltext.txt");
        testing_support::WriteFile(game / "Crownfall.ree", kGameStandIn);
        if (c.staged) {
            testing_support::WriteFile(game / "_rownfall.ree", kGameStandIn);
        }
        if (c.profile) {
            testing_support::WriteFile(game / "profile00.ppr", "");
        }
        if (c.marker) {
            testing_support::WriteFile(game / "oak/Patch.hlf", "");
        }
        setenv("CROWNFALL_FRONTEND", "headless", 1);
        setenv("CROWNFALL_ANSWER", c.answer, 1);
        const std::string log = game / "output.txt";
        ASSERT_GT(testing_support::SpawnChild({game / "Crownfall", "-Window"}, log), 0);
        const std::string started = game / "game_started.txt";
        // All four cases end in a started game, whatever was answered, so its record serves as the
        // end of the run.
        ASSERT_TRUE(WaitFor(
            [&] {
                return testing_support::Exists(started) &&
                       !testing_support::ReadFile(started).empty();
            },
            60))
            << testing_support::ReadFile(log);
        const std::string output = testing_support::ReadFile(log);
        EXPECT_EQ(c.asksToResume, output.find("did not finish") != std::string::npos) << output;
        EXPECT_EQ(c.checks, output.find("== Checking for Updates ==") != std::string::npos)
            << output;
        EXPECT_EQ(std::string::npos, output.find("Sanitizer")) << output;
        // With no question and no check the log must be empty, so any stray line fails the case.
        if (!c.asksToResume && !c.checks) {
            EXPECT_EQ("", output);
        }
        const auto& [path, bytes] = *server_.ChangedFiles().begin();
        // One changed file stands for the whole patch: it must hold the new bytes exactly when the
        // case expects patching.
        EXPECT_EQ(c.patched, testing_support::ReadFile(game / path) == bytes) << path;
        // "/multiple" comes from the restart after a patch, so it also shows whether the patcher
        // restarted.
        EXPECT_EQ(c.patched ? "-window /multiple\n" : "-window\n",
                  testing_support::ReadFile(started));
    }
}

TEST_F(FrontEndTest, AMissingTextTableFallsBackToBuiltInWordingAndSaysSo) {
    // Takes away the table that SetUp copied; the rest of the directory stays that of a normal
    // returning player.
    std::filesystem::remove(game_ / "globaltext.txt");
    setenv("CROWNFALL_FRONTEND", "headless", 1);
    setenv("CROWNFALL_ANSWER", "no", 1);
    setenv("CROWNFALL_PATCH_LOG", (game_ / "patch.log").c_str(), 1);
    const std::string log = game_ / "output.txt";
    const pid_t pid = testing_support::SpawnChild({game_ / "Crownfall", "/patch"}, log);
    // TearDown does not know this variable, so it is removed here, once the child has its copy.
    unsetenv("CROWNFALL_PATCH_LOG");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([pid] { return !testing_support::ChildRunning(pid); }, 30));
    const std::string output = testing_support::ReadFile(log);
    EXPECT_NE(std::string::npos, output.find("== Checking for Updates ==")) << output;
    // The size comes from the test server's release, so a change to its files can change the 0.02.
    EXPECT_NE(std::string::npos,
              output.find("Crownfall Update: An update of 0.02 MB is ready for Crownfall."))
        << output;
    const std::string patchLog = testing_support::ReadFile(game_ / "patch.log");
    EXPECT_NE(std::string::npos,
              patchLog.find("Text 266 is missing from globaltext.txt; the built-in wording is "
                            "shown."))
        << patchLog;
}

}  // namespace
