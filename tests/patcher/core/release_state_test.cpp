// The release state file: a failed or killed write leaves the old serial readable, nothing is
// left behind under the staged name, and a name planted in the game directory (a second name of
// a file elsewhere, or a symbolic link) is replaced, never written through.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "patcher/core/release_check.h"
#include "platform/fault.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;
using platform::fault::Operation;

namespace {

class ReleaseStateTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(WriteAcceptedSerial(state_.c_str(), 4)); }
    void TearDown() override { platform::fault::Reset(); }

    const TempDir game_;
    const TempDir elsewhere_;
    const std::string state_ = game_ / kReleaseStateName;
    const std::string staged_ = state_ + ".new";
};

TEST_F(ReleaseStateTest, ANewSerialReplacesTheOldOneWhole) {
    ASSERT_TRUE(WriteAcceptedSerial(state_.c_str(), 12345678901234ull));
    EXPECT_EQ(12345678901234ull, ReadAcceptedSerial(state_.c_str()));
    EXPECT_EQ("serial:12345678901234\n", ReadFile(state_));
    EXPECT_FALSE(Exists(staged_));
}

// Each row: what the state file holds, the serial read and whether it is damaged. Only our own
// form is a state; anything else, in range or not, is damage and reads as no serial.
TEST_F(ReleaseStateTest, OnlyDigitsWithinRangeAreASerial) {
    struct Case {
        std::string text;
        uint64_t serial;
        bool damaged;
    } cases[] = {
        {"serial:42\n", 42, false},
        {"serial:42", 42, false},
        {"serial:0\n", 0, false},
        {"serial:18446744073709551614\n", 18446744073709551614ull, false},
        {"serial:-5\n", 0, true},
        {"serial:18446744073709551615\n", 0, true},
        {"serial:99999999999999999999\n", 0, true},
        {"serial:123456789012345678901\n", 0, true},
        {"serial:+5\n", 0, true},
        {"serial: 5\n", 0, true},
        {"serial:05\n", 0, true},
        {"serial:5x\n", 0, true},
        {"serial:5\n\n", 0, true},
        {"serial:\n", 0, true},
        {"", 0, true},
        {std::string("serial:7\0", 9), 0, true},
        {"\x8b\x1f garbage \xff", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        WriteFile(state_, c.text);
        bool damaged = !c.damaged;
        EXPECT_EQ(c.serial, ReadAcceptedSerial(state_.c_str(), &damaged));
        EXPECT_EQ(c.damaged, damaged);
    }
    std::remove(state_.c_str());
    bool damaged = true;
    EXPECT_EQ(0u, ReadAcceptedSerial(state_.c_str(), &damaged));
    EXPECT_FALSE(damaged) << "no state is not a damaged one";
}

// Each row: the step that fails. The old serial stays, the staged file goes.
TEST_F(ReleaseStateTest, AFailedStepKeepsTheOldSerial) {
    struct Case {
        const char* what;
        Operation operation;
        std::string path;
    } cases[] = {
        {"the staged file cannot be created", Operation::OpenWrite, staged_},
        {"the disk is full", Operation::Write, staged_},
        {"the rename fails", Operation::Rename, staged_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::fault::Arm(c.operation, c.path, -1);
        EXPECT_FALSE(WriteAcceptedSerial(state_.c_str(), 9));
        platform::fault::Reset();
        EXPECT_EQ(4u, ReadAcceptedSerial(state_.c_str()));
        EXPECT_FALSE(Exists(staged_));
    }
}

TEST_F(ReleaseStateTest, AKillInTheMiddleOfTheWriteKeepsTheOldSerial) {
    EXPECT_EXIT(
        {
            platform::fault::ArmCrashAfterBytes(staged_, 3);
            WriteAcceptedSerial(state_.c_str(), 9);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ("ser", ReadFile(staged_));  // killed inside the write
    EXPECT_EQ(4u, ReadAcceptedSerial(state_.c_str()));
    // The next write takes the leftover's name afresh.
    ASSERT_TRUE(WriteAcceptedSerial(state_.c_str(), 9));
    EXPECT_EQ(9u, ReadAcceptedSerial(state_.c_str()));
    EXPECT_FALSE(Exists(staged_));
}

TEST_F(ReleaseStateTest, ANamePlantedAsTheStagedFileIsNeverWrittenThrough) {
    const std::string outside = elsewhere_ / "precious";
    WriteFile(outside, "the player's own file\n");
    struct Case {
        const char* what;
        int (*plant)(const char*, const char*);
    } cases[] = {
        {"a hard link", &link},
        {"a symbolic link", &symlink},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, c.plant(outside.c_str(), staged_.c_str()));
        ASSERT_TRUE(WriteAcceptedSerial(state_.c_str(), 20));
        EXPECT_EQ("the player's own file\n", ReadFile(outside));
        EXPECT_EQ(20u, ReadAcceptedSerial(state_.c_str()));
        EXPECT_FALSE(Exists(staged_));
    }
}

}  // namespace
