// Second names planted in the game directory for a file elsewhere (a hard link, or a symbolic
// link) under the names the engine writes in place: the work journal and the temporary names.
// The file elsewhere keeps its bytes; the engine's own file takes the name. A FIFO under the
// journal's name never blocks. A game file planted as a link to a file elsewhere is never
// re-stamped or made writable by the scan. (The release state's staged name is covered with the
// release state.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "patcher/install/install.h"
#include "patcher/transfer/staging.h"
#include "tests/patcher/files/file_fixture.h"
#include "tests/support/fifo_guard.h"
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

TEST_F(PlantedLinksTest, AFifoUnderTheJournalsNameNeverBlocks) {
    const std::string journal = game_ / kWorkJournalName;
    ASSERT_EQ(0, mkfifo(journal.c_str(), 0666));
    WithoutBlocking<bool>(journal, [this] {
        journal_.Recover();
        return true;
    });
    WithoutBlocking<bool>(journal, [this] {
        journal_.Record(JournalRecord::kWorkFile, "data.bin.new");
        return true;
    });
    ExpectOwnJournalWith("W data.bin.new\n");
    ASSERT_TRUE(journal_.FlushRun());
}

// A game file whose CRC matches the manifest but whose time does not is stamped by the scan;
// planted as a second name of a file elsewhere, as a link to it or below a linked folder, the
// file elsewhere keeps its bytes, its read-only mode and its time.
class PlantedRestampTest : public FileTest {
  protected:
    struct Outside {
        std::string content;
        mode_t mode = 0;
        int64_t lastWrite = 0;
        bool operator==(const Outside&) const = default;
    };
    Outside Snapshot() const {
        struct stat status {};
        stat(outside_.c_str(), &status);
        return {ReadFile(outside_), status.st_mode & 07777, status.st_mtim.tv_sec};
    }

    const TempDir elsewhere_;
    const std::string outside_ = elsewhere_ / "victim.bin";
};

TEST_F(PlantedRestampTest, AFileElsewhereIsNeverStampedOrMadeWritable) {
    const std::string content = "hello world";
    const std::string attributes = "TimeStamp='2024:01:15:12:00:00' CRC='" +
                                   std::to_string(Crc(content)) + "' UseCRC='1' TotalSize='11'";
    struct Case {
        const char* what;
        const char* name;  // the File's name in the manifest
        std::string local;
        std::function<void()> plant;
        bool own;  // the game's own file is stamped: the row reaches the re-stamp
    } cases[] = {
        {"the game's own file", "a.bin", GamePath("a.bin"),
         [&] { WriteGameFile("a.bin", content); }, true},
        {"a hard link", "a.bin", GamePath("a.bin"),
         [&] { ASSERT_EQ(0, link(outside_.c_str(), GamePath("a.bin").c_str())); }, false},
        {"a symbolic link", "a.bin", GamePath("a.bin"),
         [&] { ASSERT_EQ(0, symlink(outside_.c_str(), GamePath("a.bin").c_str())); }, false},
        {"a linked folder", "maps\\victim.bin", GamePath("maps/victim.bin"),
         [&] { ASSERT_EQ(0, symlink(elsewhere_.path().c_str(), GamePath("maps").c_str())); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(GamePath("a.bin").c_str());
        std::remove(GamePath("maps").c_str());
        WriteFile(outside_, content);
        ASSERT_EQ(0, chmod(outside_.c_str(), 0444));
        SetModificationTime(outside_, 1000000);
        const Outside before = Snapshot();
        c.plant();
        SetModificationTime(c.local, 1000000);
        FileNode* node = Build(std::string("<File Name='") + c.name + "' " + attributes + "/>");
        ASSERT_NE(nullptr, node);
        EXPECT_FALSE(node->CheckFile(Game().c_str()));
        EXPECT_EQ(c.own, ModificationTime(c.local) != 1000000);
        if (!c.own) {
            EXPECT_TRUE(before == Snapshot());
        }
    }
}

}  // namespace
