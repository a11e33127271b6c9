/*
 * Checks how ReportMessage decides whether a report is processed, shown, logged or made the last
 * one. The fixture resets the global error state and installs two recording callbacks; a test then
 * sets flags and sends reports, and reads back the return value, the flags, the globals filled by
 * the callbacks or the log file. A return of 1 stands for a processed report, even if nothing was
 * displayed, and 0 for a dropped one. Once a report has stopped reporting, error_Reset is needed
 * before the next one can get through.
 */
#include "shared/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fault.h"
#include "shared/text.h"
#include "tests/support/temp_dir.h"

namespace {

struct Shown {
    std::string message;
    std::string title;
    int typeCode;
    uint32_t options;
};

// The callbacks are plain functions without a context argument, so what they see goes into globals
// that SetUp clears.
std::vector<Shown> shown;
// Returned by RecordDisplay: 0 lets reporting go on, kDisplayAnswerStop makes the current report
// the last one.
int displayAnswer = 0;
int handlerCalls = 0;

int RecordDisplay(const char* message, const char* title, int typeCode, uint32_t options) {
    shown.push_back({message, title, typeCode, options});
    return displayAnswer;
}

void CountHandler() {
    ++handlerCalls;
}

class ErrorLogTest : public ::testing::Test {
  protected:
    // The callbacks go in after error_Reset, the same order the table tests below repeat for each
    // row.
    void SetUp() override {
        error_Reset();
        platform::fault::Reset();
        shown.clear();
        displayAnswer = 0;
        handlerCalls = 0;
        error_SetDisplayCallback(RecordDisplay);
        error_SetFatalHandler(CountHandler);
    }
    // Stops callbacks, flags and armed faults from reaching the next test, since they live outside
    // the fixture object.
    void TearDown() override {
        error_Reset();
        platform::fault::Reset();
    }

    // Every report goes to a log file in a scratch directory.
    std::string LogEverything() {
        error_SetLogFileName(logPath_.c_str());
        error_SetProgramName("Crownfall");
        // Adds to the current flags, so the initial ones stay in force: warnings are logged but
        // not shown unless a test also sets kErrorShowWarning.
        error_SetFlags(error_GetFlags() | kErrorLogEverything);
        return logPath_;
    }

    // The defaults give records that begin "module.cpp,10: ", because the log drops the directory.
    // One-shot tests vary the line to make reports distinct.
    int Report(int type, const char* message, uint32_t options = 0, int line = 10, int id = 0) {
        return ReportMessage("C:\\game\\shared\\module.cpp", line, type, message, "Title", options,
                             id);
    }

    // Must be declared before logPath_, whose initializer uses it.
    testing_support::TempDir dir_;
    std::string logPath_ = dir_ / "error.log";
};

TEST_F(ErrorLogTest, InitialFlagsProcessWarningsAndStopAtTheFirstError) {
    // With neither callback installed, the stop after the first error has to come from the flags
    // alone.
    error_SetDisplayCallback(nullptr);
    error_SetFatalHandler(nullptr);
    EXPECT_EQ(1, Report(kMessageWarning, "just a warning"));
    EXPECT_EQ(0u, error_GetFlags() & kErrorReportingStopped);
    EXPECT_EQ(1, Report(kMessageError, "first error"));
    EXPECT_NE(0u, error_GetFlags() & kErrorReportingStopped);
    EXPECT_EQ(0, Report(kMessageError, "second error"));
    EXPECT_EQ(0, Report(kMessageWarning, "later warning"));
}

TEST_F(ErrorLogTest, InitialFlagsShowTheFirstErrorAndCallTheHandler) {
    // Processed, hence 1, but the initial flags do not show warnings, so the error below is the
    // sole entry in shown.
    EXPECT_EQ(1, Report(kMessageWarning, "not shown"));
    EXPECT_EQ(1, Report(kMessageError, "shown"));
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ("shown", shown[0].message);
    EXPECT_EQ(kMessageError, shown[0].typeCode);
    EXPECT_EQ(1, handlerCalls);
}

TEST_F(ErrorLogTest, NullMessageIsIgnored) {
    EXPECT_EQ(0, Report(kMessageWarning, nullptr));
}

TEST_F(ErrorLogTest, CallbackAnsweringTwoStopsReporting) {
    // Replaces the initial flags, leaving no stop or fatal bit set. The stop and the handler call
    // therefore come from the callback's answer.
    error_SetFlags(kErrorShowWarning);
    displayAnswer = kDisplayAnswerStop;
    EXPECT_EQ(1, Report(kMessageWarning, "stop here"));
    EXPECT_EQ(1, handlerCalls);
    EXPECT_EQ(0, Report(kMessageWarning, "ignored"));
    EXPECT_EQ(0, Report(kMessageError, "ignored"));
    EXPECT_EQ(1u, shown.size());
}

TEST_F(ErrorLogTest, DisplayFollowsTypeBitsAndShowAlways) {
    struct Case {
        int type;
        uint32_t flags;
        uint32_t options;
        bool expectShown;
    };
    // A type is shown by its own flag, or by kReportShowAlways even with flags 0. Types 7 and 0
    // have no display at all, not even with both 0xFFFF and kReportShowAlways.
    const Case cases[] = {
        {kMessageError, kErrorShowError, 0, true},     {kMessageWarning, kErrorShowError, 0, false},
        {kMessageWarning, kErrorShowWarning, 0, true}, {kMessageAsset, kErrorShowAsset, 0, true},
        {kMessageIngame, kErrorShowIngame, 0, true},   {kMessageDebug, kErrorShowDebug, 0, true},
        {kMessageDebug, kErrorShowIngame, 0, false},   {kMessageDebug, 0, kReportShowAlways, true},
        {7, 0xFFFF, kReportShowAlways, false},         {0, 0xFFFF, kReportShowAlways, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " flags " << c.flags);
        error_Reset();
        error_SetDisplayCallback(RecordDisplay);
        // Fatal and stop bits are masked out so that a broad value such as 0xFFFF tests display
        // and nothing else.
        error_SetFlags(c.flags & ~(kErrorFatalOnError | kErrorFatalOnWarning | kErrorFatalOnAsset |
                                   kErrorStopOnError | kErrorStopOnWarning | kErrorStopOnAsset));
        shown.clear();
        // The additional 0x10 must reach the callback unchanged next to the row's own options. The
        // result is 1 for hidden reports too.
        EXPECT_EQ(1, Report(c.type, "text", c.options | 0x10));
        ASSERT_EQ(c.expectShown ? 1u : 0u, shown.size());
        if (c.expectShown) {
            EXPECT_EQ(c.type, shown[0].typeCode);
            EXPECT_EQ(c.options | 0x10, shown[0].options);
            EXPECT_EQ("Title", shown[0].title);
        }
    }
}

TEST_F(ErrorLogTest, StopRulesByType) {
    struct Case {
        int type;
        uint32_t flags;
        bool expectStopped;
        int expectHandlerCalls;
    };
    // A stop flag ends reporting without the handler; a fatal flag ends it and calls the handler
    // once. Flags of other types have no effect, and ingame and debug reports do not stop anything
    // even with nearly all bits set.
    const Case cases[] = {
        {kMessageError, kErrorStopOnError, true, 0},
        {kMessageError, kErrorFatalOnError, true, 1},
        {kMessageError, kErrorStopOnWarning | kErrorFatalOnAsset, false, 0},
        {kMessageWarning, kErrorStopOnWarning, true, 0},
        {kMessageWarning, kErrorFatalOnWarning, true, 1},
        {kMessageAsset, kErrorStopOnAsset, true, 0},
        {kMessageAsset, kErrorFatalOnAsset, true, 1},
        {kMessageIngame, 0xFFFFF & ~kErrorShowIngame, false, 0},
        {kMessageDebug, 0xFFFFF & ~kErrorShowDebug, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " flags " << c.flags);
        // Needed per row: after a row that stops reporting, the next Report would return 0.
        error_Reset();
        error_SetFatalHandler(CountHandler);
        error_SetFlags(c.flags);
        handlerCalls = 0;
        EXPECT_EQ(1, Report(c.type, "text"));
        EXPECT_EQ(c.expectStopped, (error_GetFlags() & kErrorReportingStopped) != 0);
        EXPECT_EQ(c.expectHandlerCalls, handlerCalls);
    }
}

TEST_F(ErrorLogTest, NullTitleStandsForText248) {
    EXPECT_EQ(1, ReportMessage("error.cpp", 1, kMessageError, "text", nullptr, 0, 0));
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ(text_Get(248), shown[0].title);
}

TEST_F(ErrorLogTest, OneShotIgnoresDirectoryAndLetterCase) {
    // Showing warnings makes each processed report add an entry to shown, which the final count
    // relies on.
    error_SetFlags(kErrorShowWarning);
    // A one-shot report is recognised by file name without directory or letter case, line and id;
    // the message text plays no part.
    EXPECT_EQ(1, ReportMessage("C:\\src\\shared\\mem.cpp", 390, kMessageWarning, "once", "t",
                               kReportOneShot, 1));
    EXPECT_EQ(0, ReportMessage("D:\\other\\MEM.CPP", 390, kMessageWarning, "again", "t",
                               kReportOneShot, 1));
    EXPECT_EQ(0, ReportMessage("mem.cpp", 390, kMessageWarning, "again", "t", kReportOneShot, 1));
    // Another id, another line, another file, or no one-shot option: all reported.
    EXPECT_EQ(1, ReportMessage("mem.cpp", 390, kMessageWarning, "id", "t", kReportOneShot, 2));
    EXPECT_EQ(1, ReportMessage("mem.cpp", 391, kMessageWarning, "line", "t", kReportOneShot, 1));
    EXPECT_EQ(1, ReportMessage("file.cpp", 390, kMessageWarning, "file", "t", kReportOneShot, 1));
    // Same place and id as the first report, but without the option the table is not consulted.
    EXPECT_EQ(1, ReportMessage("mem.cpp", 390, kMessageWarning, "plain", "t", 0, 1));
    // The first report plus the four distinct ones; the two repeats were dropped.
    EXPECT_EQ(5u, shown.size());
}

TEST_F(ErrorLogTest, OneShotNamesAreComparedOnTheirFirstFifteenCharacters) {
    EXPECT_EQ(1, ReportMessage("a_very_long_module_name.cpp", 5, kMessageWarning, "x", "t",
                               kReportOneShot, 0));
    // Both names start with the 15 characters "a_very_long_mod" and differ only later, so this
    // counts as a repeat.
    EXPECT_EQ(0, ReportMessage("a_very_long_moduleXXXX.cpp", 5, kMessageWarning, "x", "t",
                               kReportOneShot, 0));
}

TEST_F(ErrorLogTest, OneShotTableWrapsAfter512Places) {
    error_SetFlags(kErrorShowWarning);
    for (int line = 1; line <= 512; ++line) {
        // The loop varies the line while file and id stay the same, giving 512 distinct places
        // that fill the table exactly.
        ASSERT_EQ(1, Report(kMessageWarning, "distinct", kReportOneShot, line));
    }
    shown.clear();
    // The 513th writes the overflow warning and is not remembered itself.
    EXPECT_EQ(1, Report(kMessageWarning, "513th", kReportOneShot, 513));
    // One call displays two messages, the overflow warning first and then the report that caused
    // it.
    ASSERT_EQ(2u, shown.size());
    EXPECT_EQ("Out of room in track one shot error messages - wrapping buffer", shown[0].message);
    EXPECT_EQ("Error Track One Shots", shown[0].title);
    EXPECT_EQ(0u, shown[0].options);
    EXPECT_EQ("513th", shown[1].message);

    // The 514th goes into entry 0; the old places are forgotten.
    EXPECT_EQ(1, Report(kMessageWarning, "514th", kReportOneShot, 514));
    EXPECT_EQ(0, Report(kMessageWarning, "514th", kReportOneShot, 514));
    EXPECT_EQ(1, Report(kMessageWarning, "513th", kReportOneShot, 513));
    EXPECT_EQ(1, Report(kMessageWarning, "first", kReportOneShot, 1));
}

TEST_F(ErrorLogTest, LongMessageIsCutForTheCallbackButLoggedWhole) {
    const std::string path = LogEverything();
    error_SetFlags(error_GetFlags() | kErrorShowWarning);
    const std::string message(2000, 'm');
    EXPECT_EQ(1, Report(kMessageWarning, message.c_str()));
    ASSERT_EQ(1u, shown.size());
    // The callback gets at most 1023 characters of the 2000, while the log record below holds them
    // all.
    EXPECT_EQ(std::string(1023, 'm'), shown[0].message);
    EXPECT_NE(std::string::npos,
              testing_support::ReadFile(path).find("module.cpp,10: Warning - " + message + "\n"));
}

TEST_F(ErrorLogTest, LogFileHasHeaderThenOneRecordPerReport) {
    const std::string path = LogEverything();
    // Old content must vanish: the header is expected at offset 0.
    testing_support::WriteFile(path, "left over from an earlier run\n");
    ReportMessage("C:\\src\\shared\\text.cpp", 351, kMessageWarning, "Debug String Overflow", "t",
                  0, 0);
    ReportMessage("/src/shared/TolvaGD.cpp", 7, kMessageAsset, "asset", "t", 0, 0);
    // Type 7 is logged as "Unknown" with its negative line number, yet not displayed in spite of
    // kReportShowAlways.
    ReportMessage("plain.cpp", -3, 7, "unknown type", "t", kReportShowAlways, 0);
    ReportMessage("plain.cpp", 4, kMessageIngame, "ingame", "t", 0, 0);
    ReportMessage("plain.cpp", 5, kMessageDebug, "debug", "t", 0, 0);

    const std::string log = testing_support::ReadFile(path);
    const std::string header = "Error Log initalized for Crownfall on ";
    ASSERT_EQ(header, log.substr(0, header.size()));
    // Day name, month name, day of month, hh:mm:ss and year: 24 characters, then a blank line.
    ASSERT_GT(log.size(), header.size() + 26);
    EXPECT_EQ("\n\n", log.substr(header.size() + 24, 2));
    // In "Www Mmm dd hh:mm:ss yyyy" the first colon is at index 13.
    EXPECT_EQ(':', log[header.size() + 13]);
    // Both slash styles are cut from the path and the name keeps its letter case. The offset 26 is
    // the 24 date characters plus two newlines.
    EXPECT_EQ(
        "text.cpp,351: Warning - Debug String Overflow\n"
        "TolvaGD.cpp,7: Asset - asset\n"
        "plain.cpp,-3: Unknown - unknown type\n"
        "plain.cpp,4: Ingame - ingame\n"
        "plain.cpp,5: Debug - debug\n",
        log.substr(header.size() + 26));
    EXPECT_TRUE(shown.empty());
}

TEST_F(ErrorLogTest, ErrorsOnlyFlagLogsErrorsAlone) {
    error_SetLogFileName(logPath_.c_str());
    // Replaces all flags, so logging of errors is the one thing switched on.
    error_SetFlags(kErrorLogErrors);
    Report(kMessageWarning, "warning");
    Report(kMessageError, "error");
    const std::string log = testing_support::ReadFile(logPath_);
    EXPECT_EQ(std::string::npos, log.find("warning"));
    EXPECT_NE(std::string::npos, log.find("module.cpp,10: Error - error\n"));
}

TEST_F(ErrorLogTest, UnopenableLogFileIsSkippedAndTheHeaderTriedAgain) {
    const std::string path = LogEverything();
    // The armed fault is used up by the first report; the second one can open the log.
    platform::fault::Arm(platform::fault::Operation::OpenWrite, path, 2);
    EXPECT_EQ(1, Report(kMessageWarning, "lost"));
    // The flag must stay clear when the header could not be written, otherwise the next report
    // would start a log without one.
    EXPECT_EQ(0u, error_GetFlags() & kErrorLogHeaderWritten);
    EXPECT_FALSE(testing_support::Exists(path));

    EXPECT_EQ(1, Report(kMessageWarning, "kept"));
    EXPECT_NE(0u, error_GetFlags() & kErrorLogHeaderWritten);
    const std::string log = testing_support::ReadFile(path);
    EXPECT_EQ(0u, log.find("Error Log initalized for Crownfall on "));
    EXPECT_EQ(std::string::npos, log.find("lost"));
    EXPECT_NE(std::string::npos, log.find("module.cpp,10: Warning - kept\n"));
}

}  // namespace
