/*
 * Checks the patch log by writing through an engine or directly through PatchLogFile, then reading
 * the file back. The fixture points CROWNFALL_PATCH_LOG at a file in a temporary directory before
 * a test builds its engine, which then has channel 0 on that file; tests of the case without the
 * variable unset it before building theirs. ReadLines serves where the time prefix or the line
 * feeds matter, LogTexts where only the texts do. Several tests read while the engine still holds
 * the file open, so they also need each line to reach the file at once.
 */
#include "patcher/core/patch_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "patcher/core/patch_driver.h"
#include "tests/patcher/core/log_lines.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::LogTexts;
using testing_support::ReadFile;
using testing_support::ReadLines;
using testing_support::RecordingPatcher;
using testing_support::TempDir;

// The dot does not match a line feed, so a match means exactly one, at the end. Seconds may start
// with 6 because a leap second is written as 60.
const std::regex kLine(R"(^\[[0-2]\d:[0-5]\d:[0-6]\d\] Patcher: .*\n$)");

class PatchLogTest : public ::testing::Test {
  protected:
    void SetUp() override { setenv("CROWNFALL_PATCH_LOG", path_.c_str(), 1); }
    void TearDown() override { unsetenv("CROWNFALL_PATCH_LOG"); }

    TempDir dir_;
    // Built from dir_, so it must stay declared after it: members are initialized in declaration
    // order.
    const std::string path_ = dir_ / "patch.log";
};

TEST_F(PatchLogTest, ALineIsTheTimePrefixPatcherAndTheText) {
    RecordingPatcher patcher;
    patcher.Log("Thread Start\n", 0);
    const std::vector<std::string> lines = ReadLines(path_);
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(std::regex_match(lines[0], kLine)) << lines[0];
    // The time prefix "[HH:MM:SS] " takes 11 characters and "Patcher: " 9, so the text starts at
    // 20.
    EXPECT_EQ("Thread Start\n", lines[0].substr(20));
}

TEST_F(PatchLogTest, TextsAreWrittenLiterallyAndCut) {
    RecordingPatcher patcher;
    patcher.Log("Rescanning %d files %s %n\n", 0);
    patcher.Log("no line feed", 0);
    patcher.Log(std::string(2000, 'x').c_str(), 0);
    const std::string text = ReadFile(path_);
    // The percent sequences come back unchanged: Log takes its text as plain characters, not as a
    // format.
    EXPECT_NE(std::string::npos, text.find("Patcher: Rescanning %d files %s %n\n"));
    // A text without a line feed runs into the next line.
    const std::string longLine = "Patcher: " + std::string(1014, 'x');
    // The bracket is the start of the next line's time prefix.
    EXPECT_NE(std::string::npos, text.find("Patcher: no line feed[")) << text.substr(0, 80);
    ASSERT_GE(text.size(), longLine.size());
    // Of the 2000 characters 1014 are kept, which makes 1023 with "Patcher: ". The comparison is
    // with the end of the file, so nothing may follow the cut text, not even a line feed.
    EXPECT_EQ(longLine, text.substr(text.size() - longLine.size()));
    EXPECT_NE('x', text[text.size() - longLine.size() - 1]);
}

TEST_F(PatchLogTest, NothingIsWrittenWithoutTextOpenFileOrEnabledChannel) {
    RecordingPatcher patcher;
    PatchDriver* driver = DriverOf(patcher);
    // Each of these four calls is stopped by a different condition: no text, a channel without a
    // file, a channel number out of range, a disabled channel.
    patcher.Log(nullptr, 0);
    patcher.Log("channel one has no file\n", 1);
    patcher.Log("no such channel\n", 2);
    driver->EnableLogChannel(0, false);
    patcher.Log("disabled\n", 0);
    EXPECT_EQ("", ReadFile(path_));
    // Disabling keeps the file open.
    driver->EnableLogChannel(0, true);
    patcher.Log("again\n", 0);
    EXPECT_EQ(std::vector<std::string>{"again\n"}, LogTexts(path_));
}

// Not a PatchLogTest, whose SetUp would set the variable.
TEST(PatchLogDefaultTest, NoChannelIsOpenedWithoutTheEnvironment) {
    unsetenv("CROWNFALL_PATCH_LOG");
    RecordingPatcher patcher;
    EXPECT_EQ(nullptr, PatchDriverTestPeer(DriverOf(patcher)).logChannels[0].file);
    EXPECT_EQ(nullptr, PatchDriverTestPeer(DriverOf(patcher)).logChannels[1].file);
    EXPECT_FALSE(PatchDriverTestPeer(DriverOf(patcher)).logChannels[0].enabled.load());
    patcher.Log("goes nowhere\n", 0);
}

// A restart must not lose the log of the process that failed: each appends, after its header.
TEST_F(PatchLogTest, TheLogIsAppendedToWithAHeaderPerProcess) {
    testing_support::WriteFile(path_, "an earlier session\n");
    {
        RecordingPatcher patcher;
        ASSERT_TRUE(patcher.OpenSupportLog("ignored, the environment names the log"));
        patcher.Log("new\n", 0);
    }
    const std::vector<std::string> texts = LogTexts(path_);
    ASSERT_EQ(3u, texts.size());
    EXPECT_EQ("an earlier session\n", texts[0]);
    // The header has no "Patcher: " right after its time, so LogTexts keeps it whole, time
    // included.
    EXPECT_NE(std::string::npos, texts[1].find("] ==== Patcher process ")) << texts[1];
    EXPECT_EQ("new\n", texts[2]);

    unsetenv("CROWNFALL_PATCH_LOG");
    const std::string own = dir_ / "own.log";
    for (int process = 0; process < 2; ++process) {
        RecordingPatcher patcher;
        ASSERT_TRUE(patcher.OpenSupportLog(own.c_str()));
        patcher.Log("run\n", 0);
    }
    // Two runs, each adding a header and one line to the same file.
    EXPECT_EQ(4u, LogTexts(own).size());
}

// A log past its bound is set aside at the next start: the two stay bounded.
TEST_F(PatchLogTest, ALargeLogIsSetAsideAtTheNextStart) {
    unsetenv("CROWNFALL_PATCH_LOG");
    const std::string own = dir_ / "own.log";
    testing_support::WriteFile(own + ".old", "the oldest\n");
    // One byte above the bound is enough to have the log set aside.
    testing_support::WriteFile(own, std::string(kPatchLogKeptBytes + 1, 'x'));
    RecordingPatcher patcher;
    ASSERT_TRUE(patcher.OpenSupportLog(own.c_str()));
    patcher.Log("fresh\n", 0);
    // The size is that of the large log alone, so it replaced the older .old file instead of being
    // added to it.
    EXPECT_EQ(static_cast<size_t>(kPatchLogKeptBytes + 1), ReadFile(own + ".old").size());
    EXPECT_EQ("fresh\n", LogTexts(own).back());
    EXPECT_EQ(2u, LogTexts(own).size());
}

TEST_F(PatchLogTest, DestroyingTheDriverClosesChannelOneOnly) {
    const std::string second = dir_ / "second.log";
    {
        RecordingPatcher patcher;
        ASSERT_TRUE(DriverOf(patcher)->OpenLogChannel(1, second.c_str(), "w"));
        patcher.Log("one\n", 1);
        patcher.Log("zero\n", 0);
    }
    const std::vector<std::string> lines = ReadLines(second);
    ASSERT_EQ(2u, lines.size());
    // Only the 11 characters of the time are skipped here, so "Patcher: " remains; the closing
    // line below has no such word.
    EXPECT_EQ("Patcher: one\n", lines[0].substr(11));
    EXPECT_TRUE(
        std::regex_match(lines[1], std::regex(R"(^\[\d\d:\d\d:\d\d\] Log Session Closed\n$)")))
        << lines[1];
    // Channel 0 was open as well, yet its file ends with the logged text.
    EXPECT_EQ(std::vector<std::string>{"zero\n"}, LogTexts(path_));
}

TEST(PatchLogFileTest, WriteLinePrintAndClose) {
    TempDir dir;
    const std::string path = dir / "file.log";
    PatchLogFile file;
    file.WriteLine("before open", true);  // no stream: nothing, no failure
    ASSERT_TRUE(file.Open(path.c_str(), "w"));
    file.WriteLine("with newline", true);
    file.WriteLine(nullptr, true);
    // Unlike the engine's Log, Print expands a printf format. The null calls around it write
    // nothing, which leaves three lines: this one, the one before it and the closing line.
    file.Print("%d-%s\n", 42, "x");
    file.Print(nullptr);
    file.Close();
    EXPECT_FALSE(file.IsOpen());
    file.WriteLine("after close", true);
    const std::vector<std::string> lines = ReadLines(path);
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("with newline\n", lines[0].substr(11));
    EXPECT_EQ("42-x\n", lines[1].substr(11));
    EXPECT_EQ("Log Session Closed\n", lines[2].substr(11));
}

TEST(PatchLogFileTest, TimePrefix) {
    EXPECT_EQ("Out of Range: ", PatchLogTimePrefix(-1));
    // The time is taken once and given to both sides, so a second passing in between cannot make
    // them differ.
    const int64_t now = std::time(nullptr);
    std::tm local{};
    const time_t value = static_cast<time_t>(now);
    localtime_r(&value, &local);
    char expected[16];
    std::strftime(expected, sizeof expected, "[%H:%M:%S] ", &local);
    EXPECT_EQ(expected, PatchLogTimePrefix(now));
}

TEST_F(PatchLogTest, LinesFromManyThreadsStayWhole) {
    RecordingPatcher patcher;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The number is captured by value because the loop changes it; the engine is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&patcher, t] {
            const std::string text = "thread " + std::to_string(t) + std::string(200, 'y') + "\n";
            for (int i = 0; i < 200; ++i) {
                patcher.Log(text.c_str(), 0);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::vector<std::string> lines = ReadLines(path_);
    // 4 threads write 200 lines each. A line broken up by another thread's would upset this count
    // or leave a piece that kLine does not match.
    ASSERT_EQ(800u, lines.size());
    for (const std::string& line : lines) {
        ASSERT_TRUE(std::regex_match(line, kLine)) << line;
    }
}

}  // namespace
