// Second names planted in the game directory for a file elsewhere (a hard link, or a symbolic
// link) under the names the engine writes in place: the work journal and the temporary names.
// The file elsewhere keeps its bytes; the engine's own file takes the name. (The release state's
// staged name is covered with the release state.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "patcher/install/install.h"
#include "patcher/transfer/staging.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;

namespace {

constexpr char kPrecious[] = "the player's own bytes\n";

class PlantedLinksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WriteFile(outside_, kPrecious);
        ASSERT_EQ(0, chdir(game_.path().c_str()));
    }
    void TearDown() override { journal_.FlushRun(); }

    struct Case {
        const char* what;
        int (*plant)(const char*, const char*);
    };
    static constexpr Case kCases[] = {{"a hard link", &link}, {"a symbolic link", &symlink}};

    // The file elsewhere kept its bytes, and the journal is a file of its own holding line.
    void ExpectOwnJournalWith(const std::string& line) const {
        EXPECT_EQ(kPrecious, ReadFile(outside_));
        const std::string journal = game_ / kWorkJournalName;
        struct stat status {};
        ASSERT_EQ(0, lstat(journal.c_str(), &status));
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(1u, status.st_nlink);
        EXPECT_NE(std::string::npos, ReadFile(journal).find(line));
    }

    WorkJournal journal_;
    const TempDir game_;
    const TempDir elsewhere_;
    const std::string outside_ = elsewhere_ / "precious";
};

TEST_F(PlantedLinksTest, TheJournalNeverAppendsToAFileElsewhere) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string journal = game_ / kWorkJournalName;
        ASSERT_EQ(0, c.plant(outside_.c_str(), journal.c_str()));
        journal_.Record(JournalRecord::kWorkFile, "data.bin.new");
        ExpectOwnJournalWith("W data.bin.new\n");
        ASSERT_TRUE(journal_.FlushRun());
        EXPECT_FALSE(Exists(journal));
    }
}

// The journal stays open between lines: a name planted after the first line, or a new working
// directory, must still get the lines of the journal the name stands for, never the file elsewhere.
TEST_F(PlantedLinksTest, TheJournalHeldOpenFollowsItsName) {
    const std::string journal = game_ / kWorkJournalName;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        journal_.Record(JournalRecord::kWorkFile, "first.bin.new");
        ASSERT_EQ(0, std::remove(journal.c_str()));
        ASSERT_EQ(0, c.plant(outside_.c_str(), journal.c_str()));
        journal_.Record(JournalRecord::kWorkFile, "second.bin.new");
        ExpectOwnJournalWith("W second.bin.new\n");
        ASSERT_TRUE(journal_.FlushRun());
    }
    const TempDir other;
    journal_.Record(JournalRecord::kWorkFile, "here.bin.new");
    ASSERT_EQ(0, chdir(other.path().c_str()));
    journal_.Record(JournalRecord::kWorkFile, "there.bin.new");
    EXPECT_EQ("W here.bin.new\n", ReadFile(journal));
    EXPECT_EQ("W there.bin.new\n", ReadFile(other / kWorkJournalName));
    ASSERT_TRUE(journal_.FlushRun());
    ASSERT_EQ(0, chdir(game_.path().c_str()));
}

TEST_F(PlantedLinksTest, AJournalLeftBehindKeepsItsLinesWhenTheNextRunAppends) {
    const std::string journal = game_ / kWorkJournalName;
    WriteFile(journal, "I data.bin\n");
    journal_.Record(JournalRecord::kWorkFile, "other.bin.new");
    EXPECT_EQ("I data.bin\nW other.bin.new\n", ReadFile(journal));
}

TEST_F(PlantedLinksTest, ATemporaryNameIsNeverAFileElsewhere) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string planted = game_ / "spatchfile_0.txt";
        ASSERT_EQ(0, c.plant(outside_.c_str(), planted.c_str()));
        EXPECT_EQ("spatchfile_1.txt", MakeTempFileName(journal_, ".txt", nullptr));
        EXPECT_EQ(kPrecious, ReadFile(outside_));
        std::remove(planted.c_str());
        std::remove((game_ / "spatchfile_1.txt").c_str());
    }
}

}  // namespace
