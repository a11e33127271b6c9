// A patch run killed with SIGKILL at each step of each install path, as a player's task manager
// or a crash does: a child process (patch_run_child) runs the engine against a real nginx and
// the fault seam's crash point ends it. Afterwards every file of the game is its complete old or
// its complete new version, a second run completes, and the game then equals the new version
// byte for byte, work files gone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/patch_run.h"
#include "tests/support/patch_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_difference.h"

namespace {

using testing_support::GameTree;
using testing_support::OldOrNewDifference;
using testing_support::PatchRun;
using testing_support::PatchRunner;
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
// The game executable of a patcher running under kChildName, and its staged new version.
constexpr char kGameName[] = "patch_run_child.ree";
constexpr char kStagedGameName[] = "_atch_run_child.ree";

enum class Setup {
    Game,        // the fixture's old game
    SelfCopy,    // a new patcher running as kChildName copies itself over kCopyTarget
    NewPatcher,  // the manifest brings a new version of the running patcher
    // The manifest brings a new game executable, staged; the launch after the run swaps it in.
    StagedGame,
};

struct Row {
    const char* name;
    Setup setup;
    // Crash-point options of the first run, paths relative to the game directory. A few need a
    // figure of the fixture (see CrashArguments).
    std::vector<std::string> crash;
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
    // Everything is installed and journaled; the kill comes at the run's one flush of the game
    // directory's volume.
    {"AtTheRunsFinalFlush", Setup::Game, {"--crash", "sync", "1", "."}},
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
    // The staged game executable is copied beside the game executable, then renamed over it.
    {"StagedFileSwaps",
     Setup::StagedGame,
     {"--crash-after-bytes", "1000", std::string(kGameName) + "*"}},
    {"StagedFileSwapsJustBeforeTheRename",
     Setup::StagedGame,
     {"--crash", "rename", "1", kGameName}},
    {"StagedFileSwapsJustAfterTheRename",
     Setup::StagedGame,
     {"--crash", "after-rename", "1", kGameName}},
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class CrashTest : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        const Row& row = GetParam();
        server_ = std::make_unique<PatchServer>(row.setup == Setup::NewPatcher   ? kChildName
                                                : row.setup == Setup::StagedGame ? kStagedGameName
                                                                                 : "");
        server_->WriteOldTree(game_.path());
        runner_ =
            std::make_unique<PatchRunner>(CROWNFALL_PATCH_RUN_CHILD, game_.path(), server_->port());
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
        if (row.setup == Setup::StagedGame) {
            // The old game executable was swapped in from the old staged one, which carries its
            // time; the run stages the new one, which the launch then swaps in.
            before_[kGameName] = before_[kStagedGameName];
            after_[kGameName] = after_[kStagedGameName];
            testing_support::WriteFile(game_ / kGameName, before_[kGameName]);
            testing_support::SetModificationTime(game_ / kGameName, PatchServer::kOldTime);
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

    PatchRun RunChild(std::vector<std::string> options) {
        const auto setup = GetParam().setup;
        if (setup == Setup::StagedGame) {
            options.push_back("--launch");
        }
        PatchRun run =
            runner_->Run(options, setup == Setup::SelfCopy
                                      ? std::vector<std::string>{"PatchPatcher", kCopyTarget}
                                      : std::vector<std::string>{});
        EXPECT_FALSE(run.end.hung) << "the child hung\n" << run.output;
        return run;
    }

    std::unique_ptr<PatchServer> server_;
    TempDir game_;
    std::unique_ptr<PatchRunner> runner_;
    GameTree before_;  // the game directory before the first run
    GameTree after_;   // what it holds after a complete update
};

TEST_P(CrashTest, KilledRunLeavesOldOrNewAndTheNextRunFinishes) {
    const PatchRun killed = RunChild(CrashArguments());
    ASSERT_TRUE(killed.end.killed)
        << "the crash point was never reached (exit code " << killed.end.exitCode << ")\n"
        << killed.output;
    // Every file is its old or its new version; work files of the killed run may be left.
    EXPECT_EQ(OldOrNewDifference(ReadTree(game_.path()), before_, after_), "");

    const PatchRun second = RunChild({});
    EXPECT_EQ(second.end.exitCode, 0) << second.output;
    EXPECT_EQ(TreeDifference(ReadTree(game_.path()), after_), "") << second.output;
}

INSTANTIATE_TEST_SUITE_P(EachStep, CrashTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
