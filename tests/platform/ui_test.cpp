// The terminal's wrapping of message and change-log text: words stay whole.
#include "platform/ui.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::ui::WrapText;
using Lines = std::vector<std::string>;

// Blanks at a break are dropped, both of them in "two  blanks". A word wider than the line is cut:
// 21 letters at width 8 give pieces of 8, 8 and 5, and "gword and" would need 9. A final line end
// leaves an empty last line, and empty text still gives one line.
TEST(WrapTextTest, BreaksAtBlanksAndKeepsWordsWhole) {
    struct Case {
        std::string text;
        size_t width;
        Lines lines;
    } cases[] = {
        {"short", 10, {"short"}},
        {"", 10, {""}},
        {"The update could not be installed", 10, {"The update", "could not", "be", "installed"}},
        {"two  blanks here", 5, {"two", "blank", "s", "here"}},
        {"averyveryverylongword and", 8, {"averyver", "yverylon", "gword", "and"}},
        {"line one\r\nline two\n", 20, {"line one", "line two", ""}},
        {"exactly ten", 11, {"exactly ten"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.lines, WrapText(c.text, c.width)) << c.text;
        for (const std::string& line : WrapText(c.text, c.width)) {
            EXPECT_LE(line.size(), c.width) << c.text;
        }
    }
}

}  // namespace
