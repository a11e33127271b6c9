// A patch run killed with SIGKILL at each step of each install path, as a player's task manager
// or a crash does: a child process (patch_run_child) runs the engine against a real nginx and
// the fault seam's crash point ends it. Afterwards every file of the game is its complete old or
// its complete new version, a second run completes, and the game then equals the new version
// byte for byte, work files gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/patch_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_difference.h"

namespace {

using testing_support::GameTree;
using testing_support::OldOrNewDifference;
using testing_support::PatchServer;
using testing_support::ReadTree;
using testing_support::TempDir;
using testing_support::TreeDifference;

// The name under which the child runs, which its engine takes for its own executable.
constexpr char kChildName[] = "patch_run_child";
// The staged name of a new patcher that the engine downloads while running under kChildName.
constexpr char kStagedChildName[] = "_atch_run_child";
// The executable that the self-copy row's patcher replaces with itself.
constexpr char kCopyTarget[] = "Crownfall.exe";

enum class Setup {
    Game,        // the fixture's old game
    SelfCopy,    // a new patcher running as kChildName copies itself over kCopyTarget
    NewPatcher,  // the manifest brings a new version of the running patcher
};

struct Row {
    const char* name;
    Setup setup;
    // Crash-point options of the first run, paths relative to the game directory; {} for a row
    // that has no kill point yet. A few need a figure of the fixture (see CrashArguments).
    std::vector<std::string> crash;
    // Set while the engine lacks what the row proves; the reason names the missing behaviour.
    const char* skipReason = nullptr;
};

// Byte allowances count every file that a pattern matches, so a kill inside the second user of
// a staging name must add what the first one wrote there: this placeholder stands for
// Crownfall.dat's size plus 300 bytes.
constexpr char kAfterCrownfallDat[] = "<after Crownfall.dat>";

const Row kRows[] = {
    // A compressed body inflates as it arrives into the work file beside its target.
    {"BodyOfACompressedFile",
     Setup::Game,
     {"--crash-after-bytes", "1500", "data/maps/level1.map.new"}},
    // A file stored plain arrives in the work file of its directory, whose pattern the root's
    // other whole file has matched just before.
    {"BodyOfAFileStoredPlain", Setup::Game, {"--crash-after-bytes", kAfterCrownfallDat, "*.new"}},
    {"DuringInflateAtItsFirstWrite",
     Setup::Game,
     {"--crash-after-bytes", "0", "data/maps/level1.map.new"}},
    {"InstallJustBeforeTheRename", Setup::Game, {"--crash", "rename", "1", "data/maps/level1.map"}},
    {"InstallJustAfterTheRename",
     Setup::Game,
     {"--crash", "after-rename", "1", "data/maps/level1.map"}},
    // The stamp of the proved work file comes before its rename.
    {"BetweenStampAndInstall",
     Setup::Game,
     {"--crash", "set-time", "1", "data/maps/level1.map.new"}},
    {"DeltaRebuildMidway", Setup::Game, {"--crash-after-bytes", "100000", "data/big.pak.*"}},
    // The reference left beside the target is removed by the next run from the work journal.
    {"DeltaBetweenRenameAndReferenceRemoval",
     Setup::Game,
     {"--crash", "after-rename", "1", "data/big.pak"}},
    {"PatcherSelfCopyMidway", Setup::SelfCopy, {"--crash-after-bytes", "1000", "Crownfall.exe.*"}},
    {"PatcherSelfCopyAfterItsRename",
     Setup::SelfCopy,
     {"--crash", "after-rename", "1", "Crownfall.exe"}},
    {"NewPatcherToItsStagedNameMidway",
     Setup::NewPatcher,
     {"--crash-after-bytes", "1000", std::string(kStagedChildName) + ".new"}},
    {"StagedFileSwaps",
     Setup::Game,
     {},
     "the staged-file swaps before the game starts are not built yet (the game launch is not "
     "reachable from the engine)"},
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

struct ChildResult {
    bool killed = false;  // by SIGKILL
    int exitCode = -1;    // when it exited
    std::string output;
};

class CrashTest : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        // The manifest's times are written for this zone; the child inherits it.
        setenv("TZ", "UTC", 1);
        tzset();
        const Row& row = GetParam();
        if (row.skipReason != nullptr) {
            GTEST_SKIP() << row.skipReason;
        }
        server_ = std::make_unique<PatchServer>(row.setup == Setup::NewPatcher ? kChildName : "");
        server_->WriteOldTree(game_.path());
        before_ = server_->OldTree();
        after_ = server_->ExpectedTree();
        if (row.setup == Setup::SelfCopy) {
            // The running program is the new patcher; the one it replaces is the old.
            const std::string newPatcher(3000, 'N');
            before_[kChildName] = after_[kChildName] = newPatcher;
            before_[kCopyTarget] = std::string(2500, 'O');
            after_[kCopyTarget] = newPatcher;
            testing_support::WriteFile(game_ / kChildName, before_[kChildName]);
            testing_support::WriteFile(game_ / kCopyTarget, before_[kCopyTarget]);
        }
        if (row.setup == Setup::NewPatcher) {
            // The running file stays; the new version waits under the staged name.
            after_[kStagedChildName] = after_[kChildName];
            after_[kChildName] = before_[kChildName];
        }
    }

    std::vector<std::string> CrashArguments() const {
        std::vector<std::string> arguments = GetParam().crash;
        for (std::string& argument : arguments) {
            if (argument == kAfterCrownfallDat) {
                argument = std::to_string(server_->NewTree().at("Crownfall.dat").size() + 300);
            }
        }
        return arguments;
    }

    ChildResult RunChild(const std::vector<std::string>& crash) {
        ++runs_;
        const std::string output = logs_ / ("run" + std::to_string(runs_) + ".out");
        std::vector<std::string> arguments = {
            CROWNFALL_PATCH_RUN_CHILD,
            "--dir",
            game_.path(),
            "--port",
            std::to_string(server_->port()),
            "--log",
            logs_ / ("run" + std::to_string(runs_) + ".log"),
        };
        arguments.insert(arguments.end(), crash.begin(), crash.end());
        if (GetParam().setup == Setup::SelfCopy) {
            arguments.insert(arguments.end(), {"--", "PatchPatcher", kCopyTarget});
        }
        ChildResult result;
        const pid_t pid = testing_support::SpawnChild(arguments, output);
        if (pid <= 0) {
            ADD_FAILURE() << "cannot start " << arguments[0];
            return result;
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "the child hung";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.output = testing_support::ReadFile(output);
        return result;
    }

    std::unique_ptr<PatchServer> server_;
    TempDir game_;
    TempDir logs_;
    GameTree before_;  // the game directory before the first run
    GameTree after_;   // what it holds after a complete update
    int runs_ = 0;
};

TEST_P(CrashTest, KilledRunLeavesOldOrNewAndTheNextRunFinishes) {
    const ChildResult killed = RunChild(CrashArguments());
    ASSERT_TRUE(killed.killed) << "the crash point was never reached (exit code " << killed.exitCode
                               << ")\n"
                               << killed.output;
    // Every file is its old or its new version; work files of the killed run may be left.
    EXPECT_EQ(OldOrNewDifference(ReadTree(game_.path()), before_, after_), "");

    const ChildResult second = RunChild({});
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_EQ(TreeDifference(ReadTree(game_.path()), after_), "");
}

INSTANTIATE_TEST_SUITE_P(EachStep, CrashTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
