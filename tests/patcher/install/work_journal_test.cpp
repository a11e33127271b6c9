// WorkJournal as an object: the driver and the launch each hold one, and both write the one
// journal of the game directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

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

// Lines name paths relative to the game directory, however the caller named them; a path outside
// the game directory gets no line (nothing read back from the journal may lead there).
TEST(WorkJournalTest, LinesAreRelativeToTheGameDirectory) {
    const TempDir game;
    const TempDir elsewhere;
    const CurrentDirectory inside(game.path());
    WorkJournal journal;
    journal.Record(JournalRecord::kWorkFile, game / "maps/a.bin.new");
    journal.Record(JournalRecord::kInstalled, "maps\\.\\a.bin");
    journal.Record(JournalRecord::kWorkFile, elsewhere / "b.bin.new");
    EXPECT_EQ("W maps\\a.bin.new\nI maps\\a.bin\n", ReadFile(game / kWorkJournalName));
    ASSERT_TRUE(journal.FlushRun());
}

// A planted journal (or one damaged) names files anywhere: recovery acts only on lines below the
// game directory, full paths of older builds included, and answers the others for the log.
TEST(WorkJournalTest, RecoveryIgnoresLinesLeadingOutOfTheGame) {
    const TempDir top;
    const std::string game = top / "game";
    const std::string outside = top / "outside";
    ASSERT_EQ(0, mkdir(game.c_str(), 0755));
    ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
    ASSERT_EQ(0, symlink(outside.c_str(), (game + "/linked").c_str()));
    ASSERT_EQ(0, mkdir((game + "/GAME").c_str(), 0755));
    ASSERT_EQ(0, mkdir((top / "GAME").c_str(), 0755));
    const CurrentDirectory inside(game);
    struct Line {
        std::string line;
        bool ignored;
    };
    const std::vector<Line> lines = {
        {"W " + outside + "/victim", true},
        {"T " + outside + "/empty", true},
        {"W ..\\outside\\victim", true},
        {"W maps\\..\\..\\outside\\victim", true},
        {"W linked\\victim", true},
        {"W C:" + outside + "\\victim", true},
        {"W \\\\server\\share\\victim", true},
        // Another directory, however Windows would read it.
        {"W " + top / "GAME/old.bin.new", true},
        {"W " + game + "/old.bin.new", false},
        {"W " + game + "\\GAME\\older.bin.new", false},
        {"W left.bin.new", false},
        {"I " + game + "/data.bin", false},
    };
    std::string text;
    for (const Line& line : lines) {
        text += line.line + "\n";
    }
    WriteFile(game + "/" + kWorkJournalName, text);
    for (const char* name : {"victim", "empty"}) {
        WriteFile(outside + "/" + name, "");
    }
    for (const char* name : {"old.bin.new", "GAME/older.bin.new", "left.bin.new"}) {
        WriteFile(game + "/" + name, "half");
    }
    WriteFile(top / "GAME/old.bin.new", "half");

    WorkJournal journal;
    const std::vector<std::string> ignored = journal.Recover();
    size_t next = 0;
    for (const Line& line : lines) {
        if (!line.ignored) {
            continue;
        }
        ASSERT_LT(next, ignored.size()) << line.line;
        EXPECT_EQ(0u, ignored[next++].rfind(line.line + " (", 0)) << line.line;
    }
    EXPECT_EQ(next, ignored.size());
    EXPECT_TRUE(Exists(outside + "/victim"));
    EXPECT_TRUE(Exists(outside + "/empty"));
    EXPECT_TRUE(Exists(top / "GAME/old.bin.new"));
    EXPECT_FALSE(Exists(game + "/old.bin.new"));
    EXPECT_FALSE(Exists(game + "/GAME/older.bin.new"));
    EXPECT_FALSE(Exists(game + "/left.bin.new"));
    EXPECT_TRUE(journal.NeedsCrcCheck("data.bin"));
    ASSERT_TRUE(journal.FlushRun());
}

// The work file's name is renamed over the target only while it stands for the file written and
// proved: replaced meanwhile (by another program under the same name), the install fails and the
// target keeps its old version.
TEST(WorkFileTest, AWorkFileReplacedUnderItsNameIsNotInstalled) {
    const TempDir game;
    const CurrentDirectory inside(game.path());
    WriteFile(game / "data.bin", "old version");
    WorkJournal journal;
    WorkFile work(journal);
    ASSERT_TRUE(work.Create("data.bin"));
    ASSERT_TRUE(work.Write("new version", 11));
    ASSERT_TRUE(work.Close(true));
    ASSERT_EQ(ProofResult::kMatches, work.Check(BoundedProof(11)));
    WriteFile(game / "other", "unproved bytes");
    ASSERT_EQ(0, rename((game / "other").c_str(), (game / "data.bin.new").c_str()));

    EXPECT_FALSE(work.Install(0));
    EXPECT_TRUE(work.Replaced());
    EXPECT_EQ("old version", ReadFile(game / "data.bin"));
    work.Discard();
    // Not ours, so not removed by this run; the journal lists the name for the next one.
    EXPECT_EQ("unproved bytes", ReadFile(game / "data.bin.new"));
    ASSERT_TRUE(journal.FlushRun());
}

}  // namespace
