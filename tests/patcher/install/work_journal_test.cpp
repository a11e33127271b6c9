// WorkJournal as an object: the driver and the launch each hold one, and both write the one
// journal of the game directory.
#include <gtest/gtest.h>

#include <string>

#include "patcher/install/install.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;

namespace {

// Each owner makes the journal a file of its own before its first line and follows the name
// afterwards: lines of the other owner, written in between, are carried along, never lost.
TEST(WorkJournalTest, TwoOwnersInOneProcessKeepEachOthersLines) {
    const TempDir game;
    const CurrentDirectory inside(game.path());
    WorkJournal driver;
    WorkJournal launch;
    driver.Record(JournalRecord::kWorkFile, "a.bin.new");
    launch.Record(JournalRecord::kInstalled, "b.bin");
    driver.Record(JournalRecord::kClaimedName, "spatchfile_0.txt");
    EXPECT_EQ("W a.bin.new\nI b.bin\nT spatchfile_0.txt\n", ReadFile(game / kWorkJournalName));

    // A flush removes the journal; the other owner's next line starts a new one.
    ASSERT_TRUE(launch.FlushRun());
    EXPECT_FALSE(Exists(game / kWorkJournalName));
    driver.Record(JournalRecord::kInstalled, "c.bin");
    EXPECT_EQ("I c.bin\n", ReadFile(game / kWorkJournalName));
    ASSERT_TRUE(driver.FlushRun());
}

// What one owner recovers is its own: the targets to check by CRC, and the work files it leaves
// alone are only those it journaled itself.
TEST(WorkJournalTest, RecoveryKeepsTheOwnersOwnWorkFiles) {
    const TempDir game;
    const CurrentDirectory inside(game.path());
    WriteFile(game / "left.bin.new", "half");
    WriteFile(game / kWorkJournalName, "W left.bin.new\nI data.bin\n");
    WorkJournal driver;
    WorkFile work(driver);
    ASSERT_TRUE(work.Create("mine.bin"));
    driver.Recover();
    EXPECT_FALSE(Exists(game / "left.bin.new"));
    EXPECT_TRUE(Exists(game / "mine.bin.new"));
    EXPECT_TRUE(driver.NeedsCrcCheck("data.bin"));
    EXPECT_FALSE(WorkJournal().NeedsCrcCheck("data.bin"));
    work.Discard();
    ASSERT_TRUE(driver.FlushRun());
    EXPECT_FALSE(driver.NeedsCrcCheck("data.bin"));
}

}  // namespace
