/*
 * Checks the fault rules that make chosen file operations fail, cut writes short or kill the
 * process. A test arms a rule for an operation and a path, runs ordinary platform file calls, and
 * looks at their results, at LastError and at what is left on disk. Matching calls use a rule up
 * according to its count, so the order of calls within a test matters. The rules are shared by all
 * threads and stay until they are used up or reset, so the fixture resets them after each test.
 * Crash rules are armed and run in a child process, and the parent inspects the files afterwards.
 */
#include "platform/fault.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::fault::Operation;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// The file object ends with the function, so this reports on the open alone. Callers read
// LastError after that, which means the clean-up of a file that failed to open must leave the
// error in place.
bool OpenFor(const std::string& path, const char* mode) {
    platform::File file;
    return file.Open(path.c_str(), mode);
}

class PlatformFaultTest : public testing::Test {
  protected:
    void SetUp() override { WriteFile(path_, "content"); }
    // Rules live outside the fixture, so one that is still armed would reach into the next test.
    void TearDown() override { platform::fault::Reset(); }

    bool Open(const char* mode) { return OpenFor(path_, mode); }

    // Must stay declared before the two paths, which are built from it when the fixture is
    // constructed.
    TempDir dir_;
    std::string path_ = dir_ / "Target.bin";
    // Not created by SetUp; a test that needs it as an existing file makes it itself.
    std::string other_ = dir_ / "Other.bin";
};

// Each call is made twice under one rule: the first must fail with EACCES and change nothing, the
// second must succeed because the rule is used up. "r+b" and "a" both count as opening for
// writing.
TEST_F(PlatformFaultTest, EachOperationFailsOnceWithItsDefaultError) {
    struct Case {
        Operation operation;
        // Called with the armed path and another one.
        std::function<bool(const std::string&, const std::string&)> call;
    } cases[] = {
        {Operation::OpenRead,
         [](const std::string& target, const std::string&) { return OpenFor(target, "rb"); }},
        {Operation::OpenWrite,
         [](const std::string& target, const std::string&) { return OpenFor(target, "r+b"); }},
        {Operation::OpenWrite,
         [](const std::string& target, const std::string&) { return OpenFor(target, "a"); }},
        {Operation::SetTime,
         [](const std::string& target, const std::string&) {
             return platform::SetFileLastWriteTime(target.c_str(), 5);
         }},
        {Operation::Copy,
         [](const std::string& target, const std::string& other) {
             return platform::CopyFile(target.c_str(), other.c_str(), false);
         }},
        // Copies and renames fail when either end is armed.
        {Operation::Copy,
         [](const std::string& target, const std::string& other) {
             return platform::CopyFile(other.c_str(), target.c_str(), false);
         }},
        {Operation::Rename,
         [](const std::string& target, const std::string& other) {
             return platform::RenameFile(other.c_str(), target.c_str());
         }},
        {Operation::Rename,
         [](const std::string& target, const std::string& other) {
             return platform::RenameFile(target.c_str(), other.c_str());
         }},
        {Operation::Delete,
         [](const std::string& target, const std::string&) {
             return platform::DeleteFile(target.c_str());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.operation));
        // Both files are written anew for every case, since the second call really renames,
        // deletes or overwrites them.
        WriteFile(path_, "content");
        WriteFile(other_, "other");
        // Armed with the program's spelling: backslashes and a different letter case.
        std::string armed = dir_.path() + "\\TARGET.bin";
        // No count and no error are given, so this relies on the defaults of one failure and
        // EACCES.
        platform::fault::Arm(c.operation, armed);
        EXPECT_FALSE(c.call(path_, other_));
        EXPECT_EQ(EACCES, platform::LastError());
        // The target keeps its content even where the call would have replaced or removed it, so
        // the failure comes before the operation.
        EXPECT_EQ("content", ReadFile(path_));
        EXPECT_TRUE(c.call(path_, other_));
        platform::fault::Reset();
    }
}

TEST_F(PlatformFaultTest, CountsErrorsAndPathsAreHonoured) {
    // Two failures with a chosen error. The copy and the open of the other file use up neither,
    // the next two opens fail with EBUSY, and the third succeeds.
    platform::fault::Arm(Operation::OpenRead, path_, 2, EBUSY);
    // Reading the source of a copy does not count as OpenRead, although the path matches; it also
    // creates the other file used below.
    EXPECT_TRUE(platform::CopyFile(path_.c_str(), other_.c_str(), false));
    {
        platform::File file;
        EXPECT_TRUE(file.Open(other_.c_str(), "rb"));  // another path is untouched
    }
    EXPECT_FALSE(Open("rb"));
    EXPECT_EQ(EBUSY, platform::LastError());
    EXPECT_FALSE(Open("rb"));
    EXPECT_TRUE(Open("rb"));

    // A count of -1 does not run out: three deletes in a row fail, and only Reset lets the fourth
    // through.
    platform::fault::Arm(Operation::Delete, "", -1);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(platform::DeleteFile(other_.c_str()));
    EXPECT_TRUE(Exists(other_));
    platform::fault::Reset();
    EXPECT_TRUE(platform::DeleteFile(other_.c_str()));
}

TEST_F(PlatformFaultTest, ArmedWriteWritesNothing) {
    platform::File file;
    ASSERT_TRUE(file.Open(path_.c_str(), "wb"));
    // Armed after the open, so the file is already empty and only the write is hit. The default
    // error for a write is ENOSPC, not EACCES.
    platform::fault::Arm(Operation::Write, path_);
    EXPECT_EQ(0u, file.Write("abc", 3));
    EXPECT_EQ(ENOSPC, platform::LastError());
    // The rule is used up by now, so the two characters of "42" are written, and they are the
    // whole content because nothing of "abc" was stored.
    EXPECT_EQ(2, file.Printf("%d", 42));
    file.Close();
    EXPECT_EQ("42", ReadFile(path_));
}

TEST_F(PlatformFaultTest, ArmedSyncFailsAfterTheFlushWithItsError) {
    platform::File file;
    ASSERT_TRUE(file.Open(path_.c_str(), "wb"));
    ASSERT_EQ(3u, file.Write("abc", 3));
    platform::fault::Arm(Operation::Sync, dir_.path() + "\\TARGET.BIN");
    // The failure comes after the buffered bytes were handed on, so the content can be read
    // although the file is still open and the sync reported EIO.
    EXPECT_FALSE(file.Sync());
    EXPECT_EQ(EIO, platform::LastError());
    EXPECT_EQ("abc", ReadFile(path_));  // flushed to the system, not known to be on the disk
    EXPECT_TRUE(file.Sync());
    file.Close();

    // A volume's flush is matched on the path it is asked for.
    platform::fault::Arm(Operation::Sync, dir_.path(), 2, ENOSPC);
    // The rule names the directory, so a flush asked for through a file in it passes and uses up
    // none of the two failures. The next two calls take them, and the last one succeeds.
    EXPECT_TRUE(platform::SyncVolume(path_.c_str()));
    EXPECT_FALSE(platform::SyncVolume(dir_.path().c_str()));
    EXPECT_EQ(ENOSPC, platform::LastError());
    {
        testing_support::CurrentDirectory inside(dir_.path());
        EXPECT_FALSE(platform::SyncVolume(""));
    }
    EXPECT_TRUE(platform::SyncVolume(dir_.path().c_str()));
}

TEST_F(PlatformFaultTest, DiskFullCutsWritesShortAfterTheAllowance) {
    // Of five bytes, "abc" takes three and "defg" gets the remaining two, so it returns 2 with
    // ENOSPC. After that a write stores nothing, Printf returns -1, and the file holds "abcde".
    platform::fault::ArmDiskFull(path_, 5);
    platform::File file;
    ASSERT_TRUE(file.Open(path_.c_str(), "wb"));
    EXPECT_EQ(3u, file.Write("abc", 3));
    EXPECT_EQ(2u, file.Write("defg", 4));
    EXPECT_EQ(ENOSPC, platform::LastError());
    EXPECT_EQ(0u, file.Write("h", 1));
    EXPECT_EQ(-1, file.Printf("more"));
    file.Close();
    EXPECT_EQ("abcde", ReadFile(path_));
}

TEST_F(PlatformFaultTest, DiskFullDuringACopyLeavesNoPartialTarget) {
    // Armed on the target: the seven bytes of "content" do not fit into three, and the copy has to
    // remove what it had written before it fails.
    platform::fault::ArmDiskFull(other_, 3);
    EXPECT_FALSE(platform::CopyFile(path_.c_str(), other_.c_str(), false));
    EXPECT_EQ(ENOSPC, platform::LastError());
    EXPECT_FALSE(Exists(other_));
}

TEST_F(PlatformFaultTest, FreeDiskSpaceIsFakedUntilReset) {
    uint64_t bytes = 0;
    platform::fault::SetFreeDiskSpace(12345);
    ASSERT_TRUE(platform::GetFreeDiskSpace(dir_.path().c_str(), &bytes));
    EXPECT_EQ(12345u, bytes);
    platform::fault::Reset();
    ASSERT_TRUE(platform::GetFreeDiskSpace(dir_.path().c_str(), &bytes));
    // Relies on the real free space not being exactly the faked number.
    EXPECT_NE(12345u, bytes);
}

// Every piece is a separate Write, so a rule for the second write hits the second piece. The
// results of the writes are ignored; the return value covers only the open and the close.
bool WriteTo(const std::string& path, const char* mode, const std::vector<std::string>& pieces) {
    platform::File file;
    if (!file.Open(path.c_str(), mode))
        return false;
    for (const std::string& piece : pieces)
        file.Write(piece.data(), piece.size());
    return file.Close();
}

TEST_F(PlatformFaultTest, CrashPointsKillTheProcessAtTheChosenStep) {
    // The name ends in ".new", so the wildcard rule "*.NEW" below matches it without regard to
    // case.
    const std::string copy = dir_ / "Target.bin.new";
    struct Case {
        const char* name;
        // Kept as a callable so that the rule is armed in the child; the parent can then write and
        // read the same files without setting it off.
        std::function<void()> arm;
        std::function<void()> steps;
        const char* target;  // what path_ holds afterwards ("-": gone)
        const char* other;   // what other_ holds afterwards
        const char* copied;  // what the copy holds afterwards
    } cases[] = {
        {"the second open for writing, before it empties the file",
         [&] { platform::fault::ArmCrash(Operation::OpenWrite, dir_.path() + "\\TARGET.BIN", 2); },
         [&] {
             // The first open passes and the file is written with "one". The second is killed
             // before it empties the file, so "one" is still there.
             WriteTo(path_, "wb", {"one"});
             WriteTo(path_, "wb", {"two"});
         },
         "one", "other", "-"},
        {"a rename, before it", [&] { platform::fault::ArmCrash(Operation::Rename, path_); },
         [&] { platform::RenameFile(other_.c_str(), path_.c_str()); }, "content", "other", "-"},
        {"a rename, after it", [&] { platform::fault::ArmCrash(Operation::AfterRename, path_); },
         [&] { platform::RenameFile(other_.c_str(), path_.c_str()); }, "other", "-", "-"},
        {"a write after a byte allowance: what was written reaches the file",
         [&] { platform::fault::ArmCrashAfterBytes(path_, 5); },
         [&] {
             // "abc" leaves two of the five bytes, so the crash comes inside the second piece
             // after "de" and the file holds "abcde".
             WriteTo(path_, "wb", {"abc", "defgh", "ijk"});
         },
         "abcde", "other", "-"},
        {"an allowance of 0: the file is left empty",
         [&] { platform::fault::ArmCrashAfterBytes(path_, 0); },
         [&] { WriteTo(path_, "wb", {"abc"}); }, "", "other", "-"},
        {"the second write: the first one reached the file",
         [&] { platform::fault::ArmCrash(Operation::Write, path_, 2); },
         [&] {
             // The file is never closed before the crash, so "abc" survives only if the bytes of
             // earlier writes are pushed out before the process is killed.
             WriteTo(path_, "wb", {"abc", "def"});
         },
         "abc", "other", "-"},
        {"a copy's target by wildcard, in the middle of the copy",
         [&] { platform::fault::ArmCrashAfterBytes(dir_.path() + "/*.NEW", 3); },
         [&] { platform::CopyFile(path_.c_str(), copy.c_str(), false); }, "content", "other",
         "con"},
        {"a link", [&] { platform::fault::ArmCrash(Operation::Copy, copy); },
         [&] { platform::LinkFile(path_.c_str(), copy.c_str()); }, "content", "other", "-"},
        {"a delete", [&] { platform::fault::ArmCrash(Operation::Delete, ""); },
         [&] { platform::DeleteFile(path_.c_str()); }, "content", "other", "-"},
        {"a sync: what was written before it reaches the file",
         [&] { platform::fault::ArmCrash(Operation::Sync, path_); },
         [&] {
             platform::File file;
             file.Open(path_.c_str(), "wb");
             file.Write("synced", 6);
             file.Sync();
             // Reached only if the sync did not kill the process; the file would then be gone and
             // the expected content would not be found.
             platform::DeleteFile(path_.c_str());
         },
         "synced", "other", "-"},
        {"setting a time", [&] { platform::fault::ArmCrash(Operation::SetTime, path_); },
         [&] {
             platform::SetFileLastWriteTime(path_.c_str(), 5);
             // The delete serves as a marker again: the file survives only when the process died
             // while setting the time.
             platform::DeleteFile(path_.c_str());
         },
         "content", "other", "-"},
    };
    auto expectContent = [](const std::string& path, const char* content) {
        // "-" stands for a file that must not exist; other values are compared with its content.
        if (std::string(content) == "-") {
            EXPECT_FALSE(Exists(path)) << path;
        } else {
            EXPECT_EQ(content, ReadFile(path)) << path;
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The files are put back in the parent before each case, because the child works on the
        // same directory and its changes stay after it dies.
        WriteFile(path_, "content");
        WriteFile(other_, "other");
        // The result is ignored, as most cases leave no copy to remove.
        std::remove(copy.c_str());
        // The block runs in a child process. The exit is reached only when the crash point did not
        // fire, and the check for SIGKILL then fails the case.
        EXPECT_EXIT(
            {
                c.arm();
                c.steps();
                std::exit(0);
            },
            testing::KilledBySignal(SIGKILL), "");
        expectContent(path_, c.target);
        expectContent(other_, c.other);
        expectContent(copy, c.copied);
    }
}

TEST_F(PlatformFaultTest, CrashPointsElsewhereOrResetLeaveTheProcessRunning) {
    platform::fault::ArmCrash(Operation::OpenWrite, other_);
    // Needs two renames that involve the path, and only one happens before the reset. The other
    // two rules name a file that is not touched until then.
    platform::fault::ArmCrash(Operation::Rename, path_, 2);
    platform::fault::ArmCrashAfterBytes(other_, 0);
    EXPECT_TRUE(WriteTo(path_, "wb", {"abc"}));
    EXPECT_TRUE(platform::RenameFile(path_.c_str(), (dir_ / "moved").c_str()));
    EXPECT_EQ("abc", ReadFile(dir_ / "moved"));
    platform::fault::Reset();
    // Without the reset, this open of the other file would kill the process, and the rename after
    // it would be the second that the rename rule waits for.
    EXPECT_TRUE(WriteTo(other_, "wb", {"def"}));
    EXPECT_TRUE(platform::RenameFile(other_.c_str(), path_.c_str()));
    EXPECT_EQ("def", ReadFile(path_));
}

TEST_F(PlatformFaultTest, RulesAreSharedSafelyBetweenThreads) {
    // Four threads make 50 opens each, 200 in all, and the rule allows 100 failures. The total
    // must be exactly 100: a count that two threads took at once, or one that was lost, would
    // shift it.
    platform::fault::Arm(Operation::OpenRead, path_, 100);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (!Open("rb"))
                    ++failures;
            }
        });
    }
    // All threads have to end before the count is read.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(100, failures.load());
}

}  // namespace
