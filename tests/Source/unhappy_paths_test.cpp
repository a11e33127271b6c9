// What a player meets when an update cannot go as planned, run through the built program in a
// game directory against nginx and the fault server: each row says what goes wrong and checks
// what the player is told (the lines a headless run prints, which are the texts the window's
// boxes show), the exit status, whether the game was started, and that no file was lost (every
// file is its old or its new version). Faults no real part can make (a full disk, a read-only
// file, too little free space) come from the platform layer's fault seam, armed in
// front_end_child, the same program with a scripted player.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/instance_lock.h"
#include "tests/support/child_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/patch_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_and_shell.h"

namespace {

using testing_support::PatchServer;
using testing_support::TempDir;
using testing_support::WaitFor;

const std::string kProgram = std::string(CROWNFALL_BINARY_DIR) + "/Source/Crownfall";
const std::string kChild = CROWNFALL_FRONT_END_CHILD;
const std::string kTextTable = std::string(CROWNFALL_SOURCE_DIR) + "/data/globaltext.txt";
constexpr char kGameStandIn[] = "#!/bin/sh\nprintf '%s\\n' \"$*\" > game_started.txt\n";
constexpr const char* kVariables[] = {"CROWNFALL_ANSWER",
                                      "CROWNFALL_TEST_FREE_SPACE",
                                      "CROWNFALL_TEST_DISK_FULL",
                                      "CROWNFALL_TEST_LOCKED",
                                      "CROWNFALL_TEST_CHOICES",
                                      "CROWNFALL_TEST_CANCEL",
                                      "CROWNFALL_PARALLEL_DOWNLOADS"};

using Environment = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
    int status = -1;
    std::string output;
    std::string gameStarted;  // the game's command line; empty when it was not started
};

class UnhappyPathsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        setenv("CROWNFALL_FRONTEND", "headless", 1);
    }
    void TearDown() override {
        unsetenv("CROWNFALL_FRONTEND");
        unsetenv("CROWNFALL_PATCH_SERVER");
    }

    // A returning player's game directory with the old version and the given program.
    void Install(const PatchServer& server, const TempDir& game, const std::string& program) {
        server.WriteOldTree(game.path());
        std::filesystem::copy_file(program, game / "Crownfall");
        std::filesystem::copy_file(kTextTable, game / "globaltext.txt");
        testing_support::WriteFile(game / "Crownfall.ree", kGameStandIn);
        testing_support::WriteFile(game / "profile00.ppr", "");
    }

    // Runs the patcher and waits for the first process (and, with chain, for the game or the
    // lock's release by the last process of the chain).
    // until, when given, is waited for (up to 60 s) after the first process has ended: the
    // processes a restart started write to the same output.
    Outcome Run(const TempDir& game, uint16_t port, const Environment& environment,
                const std::vector<std::string>& arguments = {"/patch"},
                const std::function<bool(const Outcome&)>& until = nullptr) {
        setenv("CROWNFALL_PATCH_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
        for (const char* name : kVariables) {
            unsetenv(name);
        }
        for (const auto& [name, value] : environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        std::vector<std::string> command = {game / "Crownfall"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const std::string log = game / "output.txt";
        std::filesystem::remove(log);
        const pid_t pid = testing_support::SpawnChild(command, log);
        for (const char* name : kVariables) {
            unsetenv(name);
        }
        Outcome outcome;
        outcome.status = pid > 0 ? testing_support::WaitForExit(pid, 60) : -1;
        auto look = [&] {
            const std::string started = game / "game_started.txt";
            outcome.gameStarted =
                testing_support::Exists(started) ? testing_support::ReadFile(started) : "";
            outcome.output = testing_support::ReadFile(log);
            return !until || until(outcome);
        };
        WaitFor(look, 60);
        // A game just started may not have written its line yet.
        if (testing_support::Exists(game / "game_started.txt")) {
            WaitFor([&] { return look() && !outcome.gameStarted.empty(); }, 5);
        }
        return outcome;
    }

    // Every file of the old version is there, as its old or its new version.
    static void ExpectNothingLost(const PatchServer& server, const TempDir& game) {
        for (const auto& [path, bytes] : server.OldTree()) {
            ASSERT_TRUE(testing_support::Exists(game / path)) << path;
            const std::string now = testing_support::ReadFile(game / path);
            const auto newer = server.NewTree().find(path);
            EXPECT_TRUE(now == bytes || (newer != server.NewTree().end() && now == newer->second))
                << path;
        }
    }
    static void ExpectOldVersion(const PatchServer& server, const TempDir& game) {
        for (const auto& [path, bytes] : server.OldTree()) {
            EXPECT_EQ(bytes, testing_support::ReadFile(game / path)) << path;
        }
    }
};

bool GameStarted(const Outcome& outcome) {
    return !outcome.gameStarted.empty();
}

enum class Tree { Old, OldOrNew };

struct Case {
    const char* name;
    Environment environment;
    std::function<void(PatchServer&, const TempDir&)> arrange;  // may be empty
    std::vector<const char*> told;                              // in the output, in any order
    int status;
    bool gameStarted;
    Tree tree;
};

void RemoveServed(PatchServer& server, const char* path) {
    std::filesystem::remove(server.nginx().file(path));
}

void ServeManifest(PatchServer& server, const std::string& text) {
    testing_support::WriteFile(server.nginx().file("crownfall/manifest.xml.gz"), text);
}

std::string ManyAttributes() {
    std::string product = "<Product Name=\"Crownfall\"";
    for (int i = 0; i < 300; ++i) {
        product += " a" + std::to_string(i) + "=\"1\"";
    }
    return "<HaldenPatcher>" + product + "/></HaldenPatcher>";
}

TEST_F(UnhappyPathsTest, EachFaultIsToldInWordsWithItsStatusAndLosesNothing) {
    const Case cases[] = {
        {"a second patcher while one patches",
         {{"CROWNFALL_ANSWER", "yes"}},
         nullptr,
         {"Crownfall is already being updated"},
         2,
         false,
         Tree::Old},
        {"too little free space, foreseen: retry, then quit",
         {{"CROWNFALL_ANSWER", "yes"},
          {"CROWNFALL_TEST_FREE_SPACE", "1000000"},
          {"CROWNFALL_TEST_CHOICES", "0,1"}},
         nullptr,
         {"Not enough free disk space on /", "Please free up at least 5 MB on", "Chose: Retry",
          "Chose: Quit"},
         7,
         false,
         Tree::Old},
        {"too little free space, headless",
         {{"CROWNFALL_ANSWER", "yes"}, {"CROWNFALL_TEST_FREE_SPACE", "1000000"}},
         nullptr,
         {"Not enough free disk space on /", "Choices: Retry / Quit"},
         7,
         false,
         Tree::Old},
        {"the disk fills during the download",
         {{"CROWNFALL_ANSWER", "yes"}, {"CROWNFALL_TEST_DISK_FULL", "20000"}},
         nullptr,
         {"Not enough free disk space on /", "became full", "The update is not complete"},
         7,
         false,
         Tree::OldOrNew},
        {"a read-only target",
         {{"CROWNFALL_ANSWER", "yes"}, {"CROWNFALL_TEST_LOCKED", "data/maps/level1.map"}},
         nullptr,
         {"data/maps/level1.map could not be replaced", "read-only", "The update is not complete",
          "Choices: Start the game as it is / Check again / Quit"},
         5,
         false,
         Tree::OldOrNew},
        {"a failed update, then the player starts the game as it is",
         {{"CROWNFALL_ANSWER", "yes"},
          {"CROWNFALL_TEST_LOCKED", "data/maps/level1.map"},
          {"CROWNFALL_TEST_CHOICES", "0"}},
         nullptr,
         {"could not be replaced", "Chose: Start the game as it is"},
         0,
         true,
         Tree::OldOrNew},
        {"the manifest answers 404",
         {{"CROWNFALL_ANSWER", "yes"}},
         [](PatchServer& server, const TempDir&) {
             RemoveServed(server, "crownfall/manifest.xml.gz");
         },
         {"The update server answered with an error (HTTP 404, not found)",
          "Nothing in your game was changed."},
         3,
         false,
         Tree::Old},
        {"a malformed manifest",
         {{"CROWNFALL_ANSWER", "yes"}},
         [](PatchServer& server, const TempDir&) {
             ServeManifest(server, "<HaldenPatcher><Product Name=\"Crownfall\">");
         },
         {"is damaged", "so it was refused"},
         4,
         false,
         Tree::Old},
        {"a manifest over the parser's caps",
         {{"CROWNFALL_ANSWER", "yes"}},
         [](PatchServer& server, const TempDir&) { ServeManifest(server, ManyAttributes()); },
         {"larger than this patcher accepts"},
         4,
         false,
         Tree::Old},
        {"Cancel during the download",
         {{"CROWNFALL_ANSWER", "yes"}, {"CROWNFALL_TEST_CANCEL", "Updating Crownfall"}},
         nullptr,
         {"The update was cancelled.", "The update is not complete"},
         6,
         false,
         Tree::OldOrNew},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PatchServer server;
        TempDir game;
        Install(server, game, kChild);
        if (c.arrange) {
            c.arrange(server, game);
        }
        platform::InstanceLock other;
        if (c.status == 2) {
            ASSERT_TRUE(other.Acquire((game / "patcher.lock").c_str(), 0));
        }
        // A game the patcher started may write its line only after the patcher has ended.
        const auto gameLine = [](const Outcome& o) { return !o.gameStarted.empty(); };
        const Outcome outcome =
            Run(game, server.port(), c.environment, {"/patch"},
                c.gameStarted ? std::function<bool(const Outcome&)>(gameLine) : nullptr);
        for (const char* text : c.told) {
            EXPECT_NE(std::string::npos, outcome.output.find(text)) << text << "\n"
                                                                    << outcome.output;
        }
        EXPECT_EQ(std::string::npos, outcome.output.find("fwrite")) << outcome.output;
        EXPECT_EQ(std::string::npos, outcome.output.find("Sanitizer")) << outcome.output;
        EXPECT_EQ(c.status, outcome.status) << outcome.output;
        EXPECT_EQ(c.gameStarted, !outcome.gameStarted.empty()) << outcome.output;
        if (c.tree == Tree::Old) {
            ExpectOldVersion(server, game);
            EXPECT_FALSE(testing_support::Exists(game / "oak/Patch.hlf"));
        } else {
            ExpectNothingLost(server, game);
        }
    }
}

TEST_F(UnhappyPathsTest, CancelDuringTheCheckChangesNothing) {
    testing_support::FaultServer stalled;
    stalled.Set(PatchServer::kManifestPath,
                testing_support::Route::Stall(testing_support::PatternBody(4096), 100));
    PatchServer server;
    TempDir game;
    Install(server, game, kChild);
    const Outcome outcome =
        Run(game, stalled.port(), {{"CROWNFALL_TEST_CANCEL", "Checking for Updates"}});
    EXPECT_NE(std::string::npos, outcome.output.find("The check for updates was cancelled."))
        << outcome.output;
    EXPECT_EQ(6, outcome.status) << outcome.output;
    EXPECT_EQ("", outcome.gameStarted);
    ExpectOldVersion(server, game);
}

// The loop this guards against: fail, restart, "did not finish?", yes, the same failure.
TEST_F(UnhappyPathsTest, ALastingFaultEndsTheHeadlessRunWithoutARestart) {
    PatchServer server;
    TempDir game;
    Install(server, game, kProgram);
    RemoveServed(server, "data/maps/level2.map.gz");
    RemoveServed(server, "data/maps/level2.map");
    Outcome outcome = Run(game, server.port(), {{"CROWNFALL_ANSWER", "yes"}});
    EXPECT_EQ(3, outcome.status) << outcome.output;
    // A restart would have taken the lock by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    platform::InstanceLock probe;
    EXPECT_TRUE(probe.Acquire((game / "patcher.lock").c_str(), 0));
    outcome.output = testing_support::ReadFile(game / "output.txt");
    EXPECT_NE(std::string::npos, outcome.output.find("HTTP 404")) << outcome.output;
    EXPECT_NE(std::string::npos, outcome.output.find("Nobody can choose here")) << outcome.output;
    // One process, one check: no restart asked the marker question again.
    EXPECT_EQ(outcome.output.find("== Checking for Updates =="),
              outcome.output.rfind("== Checking for Updates =="))
        << outcome.output;
    EXPECT_EQ(std::string::npos, outcome.output.find("did not finish")) << outcome.output;
    EXPECT_EQ("", outcome.gameStarted);
    ExpectNothingLost(server, game);
}

TEST_F(UnhappyPathsTest, CheckAgainRestartsOnceAndTheMarkerQuestionIsAsked) {
    PatchServer server;
    TempDir game;
    Install(server, game, kChild);
    const Outcome outcome = Run(game, server.port(),
                                {{"CROWNFALL_ANSWER", "yes"},
                                 {"CROWNFALL_TEST_LOCKED", "data/maps/level1.map"},
                                 {"CROWNFALL_TEST_CHOICES", "1,2"}},
                                {"/patch"}, [](const Outcome& seen) {
                                    return seen.output.find("Chose: Quit") != std::string::npos;
                                });
    EXPECT_NE(std::string::npos, outcome.output.find("Chose: Check again")) << outcome.output;
    EXPECT_NE(std::string::npos, outcome.output.find("did not finish")) << outcome.output;
    EXPECT_NE(std::string::npos, outcome.output.find("Chose: Quit")) << outcome.output;
    EXPECT_EQ("", outcome.gameStarted);
    ExpectNothingLost(server, game);
}

TEST_F(UnhappyPathsTest, ARestartedPatcherPassesMultipleOnOnce) {
    PatchServer server;
    TempDir game;
    Install(server, game, kProgram);
    const Outcome outcome = Run(game, server.port(), {{"CROWNFALL_ANSWER", "yes"}},
                                {"/patch", "/multiple"}, GameStarted);
    EXPECT_EQ("/patch /multiple\n", outcome.gameStarted) << outcome.output;
}

TEST_F(UnhappyPathsTest, ACheckThatFindsNothingToDoRemovesAStaleMarker) {
    PatchServer server;
    TempDir game;
    Install(server, game, kProgram);
    ASSERT_EQ("/patch /multiple\n",
              Run(game, server.port(), {{"CROWNFALL_ANSWER", "yes"}}, {"/patch"}, GameStarted)
                  .gameStarted);
    std::filesystem::remove(game / "game_started.txt");
    // The restarted patcher that started the game may still be ending, and its lock with it.
    ASSERT_TRUE(WaitFor(
        [&] { return platform::InstanceLock().Acquire((game / "patcher.lock").c_str(), 0); }, 10));
    // A run that died after its last file was in place left its marker.
    testing_support::WriteFile(game / "oak/Patch.hlf", "");
    const Outcome outcome =
        Run(game, server.port(), {{"CROWNFALL_ANSWER", "yes"}}, {}, GameStarted);
    EXPECT_NE(std::string::npos, outcome.output.find("did not finish")) << outcome.output;
    EXPECT_EQ(0, outcome.status) << outcome.output;
    EXPECT_EQ("\n", outcome.gameStarted) << outcome.output;
    EXPECT_FALSE(testing_support::Exists(game / "oak/Patch.hlf"));
}

}  // namespace
