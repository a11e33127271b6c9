// The layout file and the command-line forms of distributions, and which distribution a path
// falls into.
#include "publish/layout.h"

#include <gtest/gtest.h>

namespace {

TEST(Layout, SectionsKeysAndComments) {
    std::vector<publish::DistributionSpec> specs;
    std::string error;
    ASSERT_TRUE(
        publish::ParseLayout("# extras\n[Addons]\ntitle = Add-ons\noptional = yes\n"
                             "path = addons/\n\n[Beta]  \nrestricted = keys\\beta.key\n"
                             "path = beta\npath = data\\beta.pak # one file\n",
                             &specs, &error))
        << error;
    ASSERT_EQ(specs.size(), 2u);
    EXPECT_EQ(specs[0].title, "Add-ons");
    EXPECT_TRUE(specs[0].optional);
    EXPECT_EQ(specs[0].paths, std::vector<std::string>{"addons"});
    EXPECT_EQ(specs[1].restrictedFile, "keys/beta.key");
    EXPECT_EQ(specs[1].paths, (std::vector<std::string>{"beta", "data/beta.pak"}));

    EXPECT_EQ(publish::DistributionOf(specs, "Addons/music/a.ogg"), 0);
    EXPECT_EQ(publish::DistributionOf(specs, "data/beta.pak"), 1);
    EXPECT_EQ(publish::DistributionOf(specs, "data/beta.pak2"), -1);
    EXPECT_EQ(publish::DistributionOf(specs, "addonsx/a"), -1);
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
        std::vector<publish::DistributionSpec> specs;
        std::string error;
        EXPECT_FALSE(publish::ParseLayout(test.text, &specs, &error)) << test.text;
        EXPECT_EQ(error.rfind(test.error, 0), 0u) << error;
    }
}

TEST(Layout, CommandLineFormsAddToOneDistribution) {
    std::vector<publish::DistributionSpec> specs;
    std::string error;
    ASSERT_TRUE(publish::AddDistributionOption("Beta=beta:beta.key", true, &specs, &error));
    ASSERT_TRUE(publish::AddDistributionOption("beta=more:beta.key", true, &specs, &error));
    EXPECT_FALSE(publish::AddDistributionOption("Beta=beta", true, &specs, &error));
    EXPECT_FALSE(publish::AddDistributionOption("=addons", false, &specs, &error));
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0].paths, (std::vector<std::string>{"beta", "more"}));
}

}  // namespace
