// The layout file and the command-line forms of distributions, and which distribution a path
// falls into.
#include "publish/layout.h"

#include <gtest/gtest.h>

namespace {

// Checks a whole file at once: comment lines, blanks after a heading, a repeated key and both
// slash styles.
TEST(Layout, SectionsKeysAndComments) {
    std::vector<publish::DistributionLayout> layoutEntries;
    std::string error;
    ASSERT_TRUE(
        publish::ParseLayout("# extras\n[Addons]\ntitle = Add-ons\noptional = yes\n"
                             "path = addons/\n\n[Beta]  \nrestricted = keys\\beta.key\n"
                             "path = beta\npath = data\\beta.pak # one file\n",
                             &layoutEntries, &error))
        << error;
    // A repeated path key adds to the list, backslashes become slashes, and a trailing slash or a
    // trailing comment is cut off.
    ASSERT_EQ(layoutEntries.size(), 2u);
    EXPECT_EQ(layoutEntries[0].title, "Add-ons");
    EXPECT_TRUE(layoutEntries[0].optional);
    EXPECT_EQ(layoutEntries[0].paths, std::vector<std::string>{"addons"});
    EXPECT_EQ(layoutEntries[1].restrictedFile, "keys/beta.key");
    EXPECT_EQ(layoutEntries[1].paths, (std::vector<std::string>{"beta", "data/beta.pak"}));

    // The answer is the index of the entry, or -1. Letter case is ignored, and a folder path
    // covers everything below it.
    EXPECT_EQ(publish::DistributionOf(layoutEntries, "Addons/music/a.ogg"), 0);
    EXPECT_EQ(publish::DistributionOf(layoutEntries, "data/beta.pak"), 1);
    // A match has to end at a whole path component, so beta.pak2 and addonsx fall into no
    // distribution although they start with a listed path.
    EXPECT_EQ(publish::DistributionOf(layoutEntries, "data/beta.pak2"), -1);
    EXPECT_EQ(publish::DistributionOf(layoutEntries, "addonsx/a"), -1);
}

TEST(Layout, ErrorsNameTheLine) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"path = x\n", "line 1: expected [NAME]"},
        {"[A]\noptional = maybe\n", "line 2: optional is yes or no"},
        {"[A]\ncolour = red\n", "line 2: unknown key"},
        {"[A<b]\n", "line 1: a section is [NAME]"},
    };
    for (const auto& test : cases) {
        std::vector<publish::DistributionLayout> layoutEntries;
        std::string error;
        EXPECT_FALSE(publish::ParseLayout(test.text, &layoutEntries, &error)) << test.text;
        // rfind from position 0 is a prefix test, so a message may go on after the expected text.
        EXPECT_EQ(error.rfind(test.error, 0), 0u) << error;
    }
}

TEST(Layout, CommandLineFormsAddToOneDistribution) {
    std::vector<publish::DistributionLayout> layoutEntries;
    std::string error;
    // The text after the colon is the key file. The second call spells the name in lower case and
    // still adds to the first entry.
    ASSERT_TRUE(publish::AddDistributionOption("Beta=beta:beta.key", true, &layoutEntries, &error));
    ASSERT_TRUE(publish::AddDistributionOption("beta=more:beta.key", true, &layoutEntries, &error));
    // Both refused forms, one without a key file and one without a name, leave the list at one
    // entry.
    EXPECT_FALSE(publish::AddDistributionOption("Beta=beta", true, &layoutEntries, &error));
    EXPECT_FALSE(publish::AddDistributionOption("=addons", false, &layoutEntries, &error));
    ASSERT_EQ(layoutEntries.size(), 1u);
    EXPECT_EQ(layoutEntries[0].paths, (std::vector<std::string>{"beta", "more"}));
}

}  // namespace
