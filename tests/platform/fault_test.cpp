#include "platform/fault.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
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

bool OpenFor(const std::string& path, const char* mode) {
    platform::File file;
    return file.Open(path.c_str(), mode);
}

class PlatformFaultTest : public testing::Test {
  protected:
    void SetUp() override { WriteFile(path_, "content"); }
    void TearDown() override { platform::fault::Reset(); }

    bool Open(const char* mode) { return OpenFor(path_, mode); }

    TempDir dir_;
    std::string path_ = dir_ / "Target.bin";
    std::string other_ = dir_ / "Other.bin";
};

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
        WriteFile(path_, "content");
        WriteFile(other_, "other");
        // Armed with the program's spelling: backslashes and a different letter case.
        std::string armed = dir_.path() + "\\TARGET.bin";
        platform::fault::Arm(c.operation, armed);
        EXPECT_FALSE(c.call(path_, other_));
        EXPECT_EQ(EACCES, platform::LastError());
        EXPECT_EQ("content", ReadFile(path_));
        EXPECT_TRUE(c.call(path_, other_));
        platform::fault::Reset();
    }
}

TEST_F(PlatformFaultTest, CountsErrorsAndPathsAreHonoured) {
    platform::fault::Arm(Operation::OpenRead, path_, 2, EBUSY);
    EXPECT_TRUE(platform::CopyFile(path_.c_str(), other_.c_str(), false));
    {
        platform::File file;
        EXPECT_TRUE(file.Open(other_.c_str(), "rb"));  // another path is untouched
    }
    EXPECT_FALSE(Open("rb"));
    EXPECT_EQ(EBUSY, platform::LastError());
    EXPECT_FALSE(Open("rb"));
    EXPECT_TRUE(Open("rb"));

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
    platform::fault::Arm(Operation::Write, path_);
    EXPECT_EQ(0u, file.Write("abc", 3));
    EXPECT_EQ(ENOSPC, platform::LastError());
    EXPECT_EQ(2, file.Printf("%d", 42));
    file.Close();
    EXPECT_EQ("42", ReadFile(path_));
}

TEST_F(PlatformFaultTest, DiskFullCutsWritesShortAfterTheAllowance) {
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
    EXPECT_NE(12345u, bytes);
}

TEST_F(PlatformFaultTest, RulesAreSharedSafelyBetweenThreads) {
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
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(100, failures.load());
}

}  // namespace
