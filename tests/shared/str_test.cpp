/*
 * Checks the bounded string helpers: formatting, copying and appending within a given destination
 * size, formatting into a shared static buffer, and the current time as text. Sizes include the
 * terminator, so the tables of cases sit right at and around the point where a text is cut.
 * Reports are caught by a callback in g_reports, which lets tests tell a quiet cut from a reported
 * overflow.
 */
#include "shared/str.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "shared/error.h"

namespace {

std::vector<std::string> g_reports;

// Keeps only the message; the copy outlives the caller's buffer.
int RecordReport(const char* message, const char*, int, uint32_t) {
    g_reports.emplace_back(message);
    return 0;
}

class StrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        error_Reset();
        error_SetDisplayCallback(RecordReport);
        g_reports.clear();
    }
    void TearDown() override { error_Reset(); }
};

// The result is the number of characters stored without the terminator: size 8 stores 7. Cutting
// to the destination is normal and must not cause a report.
TEST_F(StrTest, SafeSprintfCutsToTheDestination) {
    struct Case {
        int size;
        const char* argument;
        int stored;
        const char* text;
    } cases[] = {
        {8, "abcdefghijklmnopqrst", 7, "abcdefg"},
        {21, "abcdefghijklmnopqrst", 20, "abcdefghijklmnopqrst"},
        {20, "abcdefghijklmnopqrst", 19, "abcdefghijklmnopqrs"},
        {1, "abc", 0, ""},
        {16, "", 0, ""},
    };
    for (const Case& c : cases) {
        char dest[32];
        std::memset(dest, 'X', sizeof dest);
        EXPECT_EQ(c.stored, str_SafeSprintf(dest, c.size, "%s", c.argument)) << c.size;
        EXPECT_STREQ(c.text, dest) << c.size;
        // The buffer was filled with X, so this byte shows a write past the given size. The
        // largest size is 21, which keeps the index inside the 32 bytes.
        EXPECT_EQ('X', dest[c.size]) << "wrote past size " << c.size;
    }
    EXPECT_TRUE(g_reports.empty());
}

// A null destination, a zero size and a negative size all give 0, and the existing text stays as
// it was.
TEST_F(StrTest, SafeSprintfWithoutRoomWritesNothing) {
    char dest[4] = "abc";
    EXPECT_EQ(0, str_SafeSprintf(nullptr, 8, "%d", 12));
    EXPECT_EQ(0, str_SafeSprintf(dest, 0, "%d", 12));
    EXPECT_EQ(0, str_SafeSprintf(dest, -5, "%d", 12));
    EXPECT_STREQ("abc", dest);
}

// The formatted result must be copied as plain text; formatting it a second time would read
// arguments that were not passed.
TEST_F(StrTest, SafeSprintfCopiesAPercentInTheResultUnchanged) {
    char dest[32];
    EXPECT_EQ(8, str_SafeSprintf(dest, sizeof dest, "%s", "100%d %s"));
    EXPECT_STREQ("100%d %s", dest);
}

TEST_F(StrTest, SafeSprintfOverflowIsCutAndReportedOnce) {
    std::string longText(5000, 'a');
    std::vector<char> dest(8192, 'X');
    // The text is cut at 4095 characters although the destination has room for all 5000, so this
    // limit is the function's own.
    EXPECT_EQ(4095,
              str_SafeSprintf(dest.data(), static_cast<int>(dest.size()), "%s", longText.c_str()));
    EXPECT_EQ(std::string(4095, 'a'), dest.data());
    ASSERT_EQ(1u, g_reports.size());
    EXPECT_EQ("str_SafeSprintf(): Buffer Overflow!", g_reports[0]);
}

TEST_F(StrTest, SafeSprintfOverflowIsReportedEvenForASmallDestination) {
    std::string longText(4096, 'b');
    char dest[8];
    // What counts for the report is the formatted length of 4096, one too many, and not the cut to
    // 7 that the small destination brings.
    EXPECT_EQ(7, str_SafeSprintf(dest, sizeof dest, "%s", longText.c_str()));
    EXPECT_STREQ("bbbbbbb", dest);
    EXPECT_EQ(1u, g_reports.size());
}

TEST_F(StrTest, SafeCopy) {
    struct Case {
        const char* src;
        int size;
        const char* expected;
    } cases[] = {
        {"hello", 16, "hello"}, {"hello", 6, "hello"}, {"hello", 5, "hell"},
        {"hello", 1, ""},       {nullptr, 16, ""},
    };
    for (const Case& c : cases) {
        char dest[16] = "previous";
        str_SafeCopy(dest, c.src, c.size);
        EXPECT_STREQ(c.expected, dest) << c.size;
    }
    // A null destination is accepted; the test passes if the call returns.
    str_SafeCopy(nullptr, "hello", 16);
}

TEST_F(StrTest, SafeCopyReadsNoFurtherThanItCopies) {
    // An unterminated source exactly as long as the copy may take: ASan sees any read past it.
    auto* src = new char[4]{'a', 'b', 'c', 'd'};
    char dest[5];
    // Size 5 allows four characters and the terminator, so the copy has to stop by count, without
    // looking for the end of the source first.
    str_SafeCopy(dest, src, 5);
    EXPECT_STREQ("abcd", dest);
    delete[] src;
}

TEST_F(StrTest, SafeCat) {
    struct Case {
        const char* dest;
        const char* src;
        // The full size of the destination, not the room left in it: "abc" with size 6 takes only
        // two more characters.
        int size;
        const char* expected;
    } cases[] = {
        {"abc", "def", 16, "abcdef"},
        {"abc", "def", 6, "abcde"},
        {"abc", "def", 4, "abc"},
        {"", "def", 3, "de"},
        {"abc", nullptr, 16, "abc"},
        // A destination that already fills its size is cut and terminated.
        {"abcdefgh", "x", 4, "abc"},
    };
    for (const Case& c : cases) {
        char dest[16];
        std::strcpy(dest, c.dest);
        str_SafeCat(dest, c.src, c.size);
        EXPECT_STREQ(c.expected, dest) << c.dest << " + " << (c.src ? c.src : "null");
    }
    str_SafeCat(nullptr, "x", 16);
}

TEST_F(StrTest, TempFormatAnswersOneStaticBuffer) {
    const char* first = str_TempFormat("%d.%02d", 3, 7);
    EXPECT_STREQ("3.07", first);
    const char* second = str_TempFormat("%d.%02d", 1024, 1024);
    // Both calls answer the same address, so a result is valid only until the next call; first now
    // shows the second text.
    EXPECT_EQ(first, second);
    EXPECT_STREQ("1024.1024", second);
    // A result of over 300 digits is cut to 255 characters.
    EXPECT_EQ(255u, std::strlen(str_TempFormat("%0300d%d", 1, 2)));
}

TEST_F(StrTest, CurrentTimeHasTheFixedLayout) {
    std::time_t before = std::time(nullptr);
    std::string now = str_CurrentTime();
    std::time_t after = std::time(nullptr);
    ASSERT_TRUE(std::regex_match(
        now, std::regex("(Sun|Mon|Tue|Wed|Thu|Fri|Sat) "
                        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                        "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\n")))
        << now;
    char expected[2][32];
    // The second may change during the call, so the text may match the time taken before or the
    // one taken after. The %e pads a one-digit day with a blank, as the pattern above allows.
    std::time_t times[2] = {before, after};
    for (int i = 0; i < 2; ++i) {
        std::tm local{};
        localtime_r(&times[i], &local);
        std::strftime(expected[i], sizeof expected[i], "%a %b %e %H:%M:%S %Y\n", &local);
    }
    EXPECT_TRUE(now == expected[0] || now == expected[1]) << now;
}

}  // namespace
