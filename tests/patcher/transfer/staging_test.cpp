// Temporary names, directory creation, free space and FileCopy on real files, with the fault
// seam for files that are in use or a disk that fills up.
#include "patcher/transfer/staging.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patcher/install/install.h"
#include "patcher/transfer/transfer_estimator.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/path.h"
#include "tests/support/fault_server.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::fault::Operation;
using testing_support::Exists;
using testing_support::PatternBody;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Each test gets its own temporary directory, made the process's current directory, and a driver
// whose log goes to a file there that Logged can search.
class StagingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::fault::Reset();
        // Keeps the pauses between open attempts short, because one test runs through all 31 of
        // them.
        SetFileCopyRetryDelay(1);
        ASSERT_TRUE(platform::SetCurrentDirectory(dir_.path().c_str()));
        ASSERT_TRUE(driver().OpenLogChannel(0, (dir_ / "patch.log").c_str(), "w"));
    }
    // Faults are armed through free functions, not through the fixture, so one left armed here
    // could reach into the next test.
    void TearDown() override { platform::fault::Reset(); }

    PatchDriver& driver() { return *DriverOf(patcher_); }
    // Reads the whole log afresh at each call, so a line written by an earlier step of the same
    // test also matches.
    bool Logged(const std::string& text) const {
        return ReadFile(dir_ / "patch.log").find("Patcher: " + text) != std::string::npos;
    }
    // The prefix "progress 7 " is 11 characters long, so substr(11) leaves just the percent:
    // "progress 7 40" gives 40.
    std::vector<int> CopyProgress() const {
        std::vector<int> percents;
        for (const std::string& event : patcher_.EventsStartingWith("progress 7 ")) {
            percents.push_back(std::stoi(event.substr(11)));
        }
        return percents;
    }

    testing_support::TempDir dir_;
    // Declared after dir_ and therefore destroyed before it, while the directory still exists.
    testing_support::RecordingPatcher patcher_{testing_support::Notation::Lines};
};

TEST_F(StagingTest, TemporaryNameIsTheFirstFreeOne) {
    const std::string directory = dir_ / "d";
    WriteFile(directory + "/spatchfile_0.tmp", "the player's");
    EXPECT_EQ(directory + "\\spatchfile_1.tmp",
              MakeTempFileName(driver().Journal(), ".tmp", directory.c_str()));
    EXPECT_EQ("the player's", ReadFile(directory + "/spatchfile_0.tmp"));  // never emptied
    EXPECT_EQ("", ReadFile(directory + "/spatchfile_1.tmp"));              // created empty

    // Numbers 0 and 1 are taken by now and 2 cannot be opened for writing, so the search moves on
    // to 3 instead of failing.
    platform::fault::Arm(Operation::OpenWrite, directory + "/spatchfile_2.tmp", -1);
    EXPECT_EQ(directory + "\\spatchfile_3.tmp",
              MakeTempFileName(driver().Journal(), ".tmp", directory.c_str()));

    // When no candidate can be opened, the search ends at 29 and still returns that name. A
    // returned name is thus no proof that the file was created.
    platform::fault::Arm(Operation::OpenWrite, "", -1);
    EXPECT_EQ(directory + "\\spatchfile_29.tmp",
              MakeTempFileName(driver().Journal(), ".tmp", directory.c_str()));
}

TEST_F(StagingTest, TemporaryNameWithoutUsableDirectoryIsInTheCurrentDirectory) {
    EXPECT_EQ("spatchfile_0.xml",
              MakeTempFileName(driver().Journal(), ".xml", (dir_ / "missing").c_str()));
    // The .xml file just created does not use up number 0 for .txt, since the extension is part of
    // the name that must be free.
    EXPECT_EQ("spatchfile_0.txt", MakeTempFileName(driver().Journal(), ".txt", nullptr));
    EXPECT_TRUE(Exists(dir_ / "spatchfile_0.xml"));
    EXPECT_TRUE(Exists(dir_ / "spatchfile_0.txt"));
}

TEST_F(StagingTest, EnsureDirectoryCreatesLevelsWithoutDots) {
    const std::string base = dir_ / "B";
    ASSERT_TRUE(platform::CreateDirectory(base.c_str()));
    // Both kinds of separator are accepted within one path.
    EXPECT_TRUE(EnsureDirectory("a/b\\c", base.c_str()));
    EXPECT_TRUE(platform::IsDirectory((base + "/a/b/c").c_str()));

    // A level with a dot is taken for a file name: it must exist already.
    EXPECT_FALSE(EnsureDirectory("x.d/y", base.c_str()));
    EXPECT_FALSE(platform::IsDirectory((base + "/x.d").c_str()));
    ASSERT_TRUE(platform::CreateDirectory((base + "/x.d").c_str()));
    EXPECT_TRUE(EnsureDirectory("x.d/y", base.c_str()));

    // The directory "a" exists from the first call above, yet the answer is false: the length
    // decides before existence can.
    EXPECT_FALSE(EnsureDirectory("a", base.c_str()));  // shorter than two characters
    EXPECT_TRUE(EnsureDirectory("rel", nullptr));      // below the current directory
    EXPECT_TRUE(platform::IsDirectory((dir_ / "rel").c_str()));
}

TEST_F(StagingTest, EnsureParentDirectoryCreatesEveryMissingLevel) {
    // Unlike EnsureDirectory, this creates a level with a dot such as q.r; just the part after the
    // last separator counts as the file name.
    EXPECT_TRUE(EnsureParentDirectory((dir_ / "p/q.r/s\\file.bin").c_str()));
    EXPECT_TRUE(platform::IsDirectory((dir_ / "p/q.r/s").c_str()));
    EXPECT_TRUE(EnsureParentDirectory("t\\u\\file.bin"));  // relative to the current directory
    EXPECT_TRUE(platform::IsDirectory((dir_ / "t/u").c_str()));
    // Without a separator there is no level to create, which counts as success.
    EXPECT_TRUE(EnsureParentDirectory("file.bin"));
    // None of the calls may leave the process in another current directory.
    EXPECT_EQ(dir_.path(), platform::ToHostPath(platform::GetCurrentDirectory()));
}

TEST_F(StagingTest, FreeDiskSpaceComesFromThePlatform) {
    EXPECT_GT(GetFreeDiskSpace(dir_.path().c_str()), 0u);
    platform::fault::SetFreeDiskSpace(12345);
    EXPECT_EQ(12345u, GetFreeDiskSpace(nullptr));
}

TEST_F(StagingTest, FileCopyReportsProgressUpToOneHundred) {
    const std::string content = PatternBody(20 * 1024 * 1024);
    WriteFile(dir_ / "source", content);
    struct Case {
        // Scales the percentages only; the copy still runs to the real end of the source.
        int64_t expectedSize;
        std::vector<int> progress;
    } cases[] = {
        {20 * 1024 * 1024, {0, 40, 80, 100}},   // three reads of an 8 MiB buffer
        {10 * 1024 * 1024, {0, 80, 100, 100}},  // capped when the file is larger than expected
    };
    for (const Case& c : cases) {
        patcher_.ClearEvents();
        // Clears the bytes counted by the previous case, so the check below sees this copy alone.
        driver().GetTransferEstimator()->Reset();
        EXPECT_TRUE(driver().FileCopy((dir_ / "source").c_str(), (dir_ / "target").c_str(),
                                      c.expectedSize));
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 20 MiB strings on a
        // mismatch.
        EXPECT_TRUE(content == ReadFile(dir_ / "target"));
        EXPECT_EQ(c.progress, CopyProgress());
        EXPECT_EQ(content.size(), driver().GetTransferEstimator()->GetCell(
                                      TransferEstimator::kRowCopy, TransferEstimator::kColumnDone));
    }
    EXPECT_TRUE(Logged("Transfer size: 20971520\n"));
}

TEST_F(StagingTest, FileCopyOfEmptyAndIdenticalFiles) {
    WriteFile(dir_ / "empty", "");
    EXPECT_TRUE(driver().FileCopy((dir_ / "empty").c_str(), (dir_ / "copy").c_str(), 0));
    EXPECT_TRUE(Exists(dir_ / "copy"));
    EXPECT_EQ("", ReadFile(dir_ / "copy"));

    // Source and destination the same: nothing is opened.
    platform::fault::Arm(Operation::OpenRead, "", -1);
    EXPECT_TRUE(driver().FileCopy((dir_ / "copy").c_str(), (dir_ / "copy").c_str(), 10));
    EXPECT_FALSE(driver().FileCopy(nullptr, (dir_ / "copy").c_str(), 10));
    // Covers all three calls above: the empty file also sends no progress, so an expected size of
    // 0 never has to yield a percentage.
    EXPECT_TRUE(patcher_.EventsStartingWith("progress").empty());
}

TEST_F(StagingTest, FileCopyWaitsForAFileInUse) {
    WriteFile(dir_ / "source", "new");
    WriteFile(dir_ / "target", "old");
    // Five attempts fail and the sixth succeeds, well within the limit.
    platform::fault::Arm(Operation::OpenWrite, dir_ / "target", 5);
    EXPECT_TRUE(driver().FileCopy((dir_ / "source").c_str(), (dir_ / "target").c_str(), 3));
    EXPECT_EQ("new", ReadFile(dir_ / "target"));

    // 31 attempts, then it gives up.
    platform::fault::Arm(Operation::OpenWrite, dir_ / "target", 31);
    EXPECT_FALSE(driver().FileCopy((dir_ / "source").c_str(), (dir_ / "target").c_str(), 3));
    EXPECT_TRUE(Logged("FileCopy: Couldn't open output file: \"" + dir_ / "target" + "\"\n"));
    // The 31 armed failures are used up by now, so it is the missing source that makes this call
    // fail.
    EXPECT_FALSE(driver().FileCopy((dir_ / "missing").c_str(), (dir_ / "target").c_str(), 3));
    EXPECT_TRUE(Logged("FileCopy: Couldn't open input file: \"" + dir_ / "missing" + "\"\n"));
}

TEST_F(StagingTest, FileCopyOntoAFullDiskRemovesTheHalfWrittenFile) {
    WriteFile(dir_ / "source", PatternBody(100000));
    WriteFile(dir_ / "target", "old");
    // The write fault makes the copy fail; the free space set next supplies the figure quoted in
    // the log message.
    platform::fault::ArmDiskFull(dir_ / "target", 1000);
    platform::fault::SetFreeDiskSpace(1000);
    EXPECT_FALSE(driver().FileCopy((dir_ / "source").c_str(), (dir_ / "target").c_str(), 100000));
    // The old content is gone as well: after a failed copy there is neither the previous target
    // nor a partial one.
    EXPECT_FALSE(Exists(dir_ / "target"));
    EXPECT_TRUE(Logged(
        "Out of disk space for optimization.  Only 1000 bytes available on disk at this time\n"));
}

TEST_F(StagingTest, CancelledFileCopyIsIncomplete) {
    // One MiB more than the 8 MiB buffer, so a second read is still due when the cancel arrives.
    WriteFile(dir_ / "source", PatternBody(9 * 1024 * 1024));
    patcher_.onProgress = [this](int percent, int channel) {
        // The report of 0 comes before any data is copied, so cancelling waits for the first one
        // after a full buffer. With an expected size of 1 that report is capped at 100.
        if (channel == 7 && percent > 0) {
            patcher_.SetCancelled(true);
        }
    };
    EXPECT_FALSE(driver().FileCopy((dir_ / "source").c_str(), (dir_ / "target").c_str(), 1));
    // 8388608 is exactly one 8 MiB buffer: the chunk in hand is kept and counted, and the last MiB
    // is not copied.
    EXPECT_TRUE(Logged("Error: Only 8388608 bytes copied\n"));
}

}  // namespace
