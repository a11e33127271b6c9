// The swaps before the game starts, in a temporary game directory.
#include "Source/launch.h"

#include <gtest/gtest.h>

#include "platform/fault.h"
#include "platform/file.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

class LaunchTest : public ::testing::Test {
  protected:
    void Write(const std::string& name, const std::string& bytes, int64_t time) {
        WriteFile(dir_ / name, bytes);
        testing_support::SetModificationTime(dir_ / name, time);
    }
    testing_support::TempDir dir_;
    testing_support::CurrentDirectory inside_{dir_.path()};
};

TEST(LaunchNamesTest, NamesFromThePatchersFileName) {
    const LaunchNames plain = MakeLaunchNames("Crownfall.exe");
    EXPECT_EQ("Crownfall.exe", plain.canonical);
    EXPECT_EQ("Crownfall.ree", plain.game);
    EXPECT_EQ("_rownfall.ree", plain.stagedGame);
    EXPECT_EQ("Crownfall.old", plain.gameBackup);
    const LaunchNames staged = MakeLaunchNames("_rownfall.exe");
    EXPECT_EQ("Crownfall.exe", staged.canonical);
    EXPECT_EQ("Crownfall.ree", staged.game);
}

TEST(LaunchNamesTest, ACommandLineThatWouldBeCutIsNotMade) {
    EXPECT_EQ("\\games\\Crownfall.ree /patch",
              GameCommandLine("\\games\\", "Crownfall.ree", "/patch"));
    EXPECT_EQ("\"\\my games\\Crownfall.ree\" -x",
              GameCommandLine("\\my games\\", "Crownfall.ree", "-x"));
    const std::string longArguments(260 - 20, 'a');
    EXPECT_EQ("", GameCommandLine("\\games\\", "Crownfall.ree", longArguments.c_str()));
}

TEST_F(LaunchTest, LibraryIsReplacedOnlyWhenTheTimesDiffer) {
    struct Case {
        int64_t newTime;
        bool replaced;
    };
    for (const Case& c : {Case{1000, false}, Case{2000, true}, Case{500, true}}) {
        Write("granny2.dll", "old", 1000);
        Write("granny2.new", "new", c.newTime);
        SwapLibrary(true);
        EXPECT_EQ(c.replaced ? "new" : "old", ReadFile(dir_ / "granny2.dll")) << c.newTime;
        EXPECT_TRUE(Exists(dir_ / "granny2.new"));
        EXPECT_FALSE(Exists(dir_ / "granny2.old"));
    }
    // The copy carries the staged file's time: a second swap finds nothing to do.
    Write("granny2.new", "newer", 3000);
    SwapLibrary(false);
    EXPECT_TRUE(Exists(dir_ / "granny2.old"));
    platform::fault::Arm(platform::fault::Operation::Copy, "granny2.new", -1);
    SwapLibrary(true);
    platform::fault::Reset();
    EXPECT_EQ("newer", ReadFile(dir_ / "granny2.dll"));
}

using LaunchDeathTest = LaunchTest;

TEST_F(LaunchDeathTest, ALockedGameExecutableEndsThePatcherWithoutTheGame) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Write("Crownfall.ree", "old game", 1000);
    // The test program's own name gives the staged names: stage one for it.
    const LaunchNames names = MakeLaunchNames(
        platform::GetModulePath().substr(platform::GetModulePath().rfind('\\') + 1).c_str());
    Write(names.stagedGame, "new game", 2000);
    EXPECT_EXIT(
        {
            platform::fault::Arm(platform::fault::Operation::Copy, names.stagedGame, -1);
            LaunchGame();
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(Exists(dir_ / "game_started.txt"));
}

}  // namespace
