/*
 * Checks the text table: loading globaltext.txt from the current directory, decoding its escapes
 * and looking texts up by id. A test writes its own table through Load or LoadRaw, which also call
 * text_Init and pass on the number of lines loaded, and then queries it. An id is the position of
 * a line in the file. The lookups differ in what they answer for a missing text: a fixed notice,
 * the caller's fallback or null. Warnings from loading are collected in g_reports.
 */
#include "shared/text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "shared/error.h"
#include "shared/file.h"
#include "shared/mem.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;

std::vector<std::string> g_reports;

int RecordReport(const char* message, const char*, int, uint32_t) {
    g_reports.emplace_back(message);
    return 0;
}

// Each test runs in a fresh game directory that holds only the text table it writes.
class TextTest : public ::testing::Test {
  protected:
    // Runs once, before the first fixture object is made and so before any table is loaded.
    static void SetUpTestSuite() { mem_Init(0, 0, 0, "memlog.txt"); }

    void SetUp() override {
        error_Reset();
        // Warnings are switched on in addition to the initial flags, so that the one about a line
        // without a tab reaches the callback.
        error_SetFlags(kErrorInitialFlags | kErrorShowWarning);
        error_SetDisplayCallback(RecordReport);
        g_reports.clear();
        FileReset();
        // The members are built before SetUp runs, so the current directory is already the new one
        // here.
        FileInit(nullptr);
    }

    void TearDown() override {
        FileReset();
        error_Reset();
    }

    // Writes the lines as "id<TAB>text<CR><LF>" and loads them.
    int Load(const std::vector<std::string>& texts) {
        std::string file;
        for (size_t i = 0; i < texts.size(); ++i) {
            file += std::to_string(i) + "\t" + texts[i] + "\r\n";
        }
        return LoadRaw(file);
    }

    // Takes the bytes as they are, for tests that need unusual line ends or broken lines.
    int LoadRaw(std::string_view bytes) {
        testing_support::WriteFile(directory_ / "globaltext.txt", bytes);
        return text_Init(0);
    }

    TempDir directory_;
    // Declared after directory_ because it needs its path. It is also destroyed first, before the
    // directory object goes away.
    testing_support::CurrentDirectory inside_{directory_.path()};
};

TEST_F(TextTest, LineNumberIsTheTextId) {
    EXPECT_EQ(3, Load({"zero", "one", "two"}));
    EXPECT_STREQ("zero", text_Get(0));
    EXPECT_STREQ("two", text_Get(2));
    EXPECT_STREQ("Unknown TextID!", text_Get(3));
    EXPECT_STREQ("fallback", text_GetOrDefault(3, "fallback"));
    EXPECT_STREQ("one", text_GetOrDefault(1, "fallback"));
}

// Single quotes are dropped and doubled ones become one. A backslash before n, N, r, t or a digit
// makes one character, while an unknown or final one stays as written. The lowercase forms /b, /c
// and /d put character 5 before the letter, but /B and /x are left alone.
TEST_F(TextTest, EscapesAndQuotes) {
    struct Case {
        const char* written;
        const char* expected;
    } cases[] = {
        {"\"Hello\"", "Hello"},
        {"say \"\"hi\"\"", "say \"hi\""},
        {"\"say \"\"hi\"\"\"", "say \"hi\""},
        {"\"", ""},
        {"a\\nb", "a\nb"},
        {"a\\Nb", "a\nb"},
        {"a\\rb\\tc", "a\rb\tc"},
        {"a\\5b", "a\5b"},
        {"cut\\0here", "cut"},
        {"a\\xb", "a\\xb"},
        {"ends\\", "ends\\"},
        {"/b /c /d", "\5b \5c \5d"},
        {"/B /x", "/B /x"},
        {"wait\x85 it\x92s", "wait. it's"},
    };
    std::vector<std::string> texts;
    for (const Case& c : cases) {
        texts.emplace_back(c.written);
    }
    ASSERT_EQ(static_cast<int>(texts.size()), Load(texts));
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_STREQ(cases[i].expected, text_Get(static_cast<int>(i))) << cases[i].written;
    }
}

// Later tabs belong to the text and must survive.
TEST_F(TextTest, OnlyTheFirstTabEndsTheIdColumn) {
    Load({"a\tb"});
    EXPECT_STREQ("a\tb", text_Get(0));
}

TEST_F(TextTest, LinesBeyondTheTableAreIgnored) {
    std::vector<std::string> texts;
    for (int i = 0; i < 2000; ++i) {
        texts.push_back("text " + std::to_string(i));
    }
    // Of the 2000 lines only the first kTextCount are kept and counted; 1937 is the last valid id.
    EXPECT_EQ(kTextCount, Load(texts));
    EXPECT_STREQ("text 1937", text_Get(1937));
    // Just past the end, far past it and negative: the range check must hold at both ends.
    for (int id : {1938, 1999, INT_MAX, -1, INT_MIN}) {
        EXPECT_STREQ("Unknown TextID!", text_Get(id)) << id;
        EXPECT_EQ(nullptr, text_Find(id)) << id;
    }
}

TEST_F(TextTest, LineWithoutTabIsMissingAndKeepsLaterIdsInPlace) {
    // The broken line still counts and keeps its id. If it were skipped, "two" would move to id 1.
    EXPECT_EQ(3, LoadRaw("0\tzero\r\nno tab here\r\n2\ttwo\r\n"));
    EXPECT_STREQ("zero", text_Get(0));
    EXPECT_STREQ("Unknown TextID!", text_Get(1));
    EXPECT_STREQ("two", text_Get(2));
    ASSERT_EQ(1u, g_reports.size());
    EXPECT_NE(std::string::npos, g_reports[0].find("globaltext.txt: no tab in the line of text 1;"))
        << g_reports[0];
}

// CR LF, LF alone and CR alone all end a line, and the last line needs no end at all.
TEST_F(TextTest, UnusualLineEnds) {
    struct Case {
        const char* name;
        std::string file;
    } cases[] = {
        {"no final line end", "0\tzero\r\n1\tlast"},
        {"line feeds only", "0\tzero\n1\tlast\n"},
        {"carriage returns only", "0\tzero\r1\tlast\r"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(2, LoadRaw(c.file)) << c.name;
        EXPECT_STREQ("zero", text_Get(0)) << c.name;
        EXPECT_STREQ("last", text_Get(1)) << c.name;
    }
}

TEST_F(TextTest, WithoutAFileEveryLookupFallsBack) {
    // Fills the table first, so that the failed load has something to clear; otherwise the old
    // text would still be found.
    Load({"stale"});
    ASSERT_EQ(0, unlink("globaltext.txt"));
    EXPECT_EQ(0, text_Init(0));
    EXPECT_STREQ("Unknown TextID!", text_Get(0));
    EXPECT_STREQ("fallback", text_GetOrDefault(0, "fallback"));
    EXPECT_EQ(nullptr, text_Find(0));
}

TEST_F(TextTest, EmptyFileLoadsNothing) {
    EXPECT_EQ(0, LoadRaw(""));
    EXPECT_EQ(nullptr, text_Find(0));
}

TEST_F(TextTest, InitReplacesTheTable) {
    Load({"old", "old one"});
    // The new table is shorter than the old one, so the old text of id 1 must disappear too.
    EXPECT_EQ(1, Load({"new"}));
    EXPECT_STREQ("new", text_Get(0));
    EXPECT_EQ(nullptr, text_Find(1));
}

// The texts the patcher shows, with the placeholders its callers format them with.
TEST_F(TextTest, SampleTableHoldsEveryTextTheProgramUses) {
    std::string sample = testing_support::ReadFile(CROWNFALL_SOURCE_DIR "/data/globaltext.txt");
    ASSERT_FALSE(sample.empty());
    // Ids start at 0, so more than 1751 lines are needed for id 1751 to exist.
    ASSERT_GT(LoadRaw(sample), 1751);
    std::vector<int> ids = {1,   245, 248, 249, 250, 251, 252, 253,
                            257, 258, 261, 265, 266, 304, 322};
    for (int id = 560; id <= 571; ++id) {
        ids.push_back(id);
    }
    ids.push_back(1413);
    for (int id = 1746; id <= 1751; ++id) {
        ids.push_back(id);
    }
    for (int id : ids) {
        const char* text = text_Find(id);
        ASSERT_NE(nullptr, text) << id;
        EXPECT_NE('\0', text[0]) << id;
        // Text 266 takes a string and 257 and 258 take an address; the others listed must hold no
        // percent sign, since they have no argument to format.
        std::string expectedPlaceholder = id == 266 ? "%s" : id == 257 || id == 258 ? "%08X" : "";
        const char* percent = std::strchr(text, '%');
        if (expectedPlaceholder.empty()) {
            EXPECT_EQ(nullptr, percent) << id << ": " << text;
        } else {
            ASSERT_NE(nullptr, percent) << id;
            EXPECT_EQ(
                0, std::strncmp(percent, expectedPlaceholder.c_str(), expectedPlaceholder.size()))
                << id << ": " << text;
            // A second placeholder would ask for an argument beyond the one supplied.
            EXPECT_EQ(nullptr, std::strchr(percent + 1, '%')) << id << ": " << text;
        }
    }
    // The front end breaks the download question into two lines at its first ". ".
    EXPECT_NE(nullptr, std::strstr(text_Get(266), ". "));
    // The frames of the two logos in the patch dialog.
    EXPECT_STREQ("Published By:", text_Find(1750));
    EXPECT_STREQ("Developed By:", text_Find(1751));
}

}  // namespace
