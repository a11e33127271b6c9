#include "platform/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

TEST(PlatformPathTest, ToHostPathTranslatesSeparatorsAndDropsTheDrive) {
    struct Case {
        const char* program;
        const char* host;
    } cases[] = {
        {"C:\\Games\\X", "/Games/X"},          {"c:\\", "/"},
        {"D:relative\\a", "relative/a"},       {"\\root\\file.txt", "/root/file.txt"},
        {"data\\realm.oak", "data/realm.oak"}, {"/already/host", "/already/host"},
        {"mixed/and\\back", "mixed/and/back"}, {"", ""},
        {"1:\\not a drive", "1:/not a drive"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.host, platform::ToHostPath(c.program)) << c.program;
}

TEST(PlatformPathTest, IsAbsolutePathAcceptsDrivesAndLeadingSeparators) {
    struct Case {
        const char* path;
        bool absolute;
    } cases[] = {
        {"C:\\Games", true}, {"z:", true},         {"\\Games", true}, {"/home", true},
        {"Games\\X", false}, {"realm.oak", false}, {"", false},       {"1:\\x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.absolute, platform::IsAbsolutePath(c.path)) << c.path;
    EXPECT_FALSE(platform::IsAbsolutePath(nullptr));
    EXPECT_STREQ("", platform::DrivePrefix());
}

TEST(PlatformPathTest, ResolvePathMatchesEachComponentRegardlessOfCase) {
    TempDir dir;
    WriteFile(dir / "Data/Profiles/Profile00.ppr", "x");
    std::string root = dir.path();

    EXPECT_EQ(root + "/Data/Profiles/Profile00.ppr",
              platform::ResolvePath(root + "/Data/Profiles/Profile00.ppr"));
    EXPECT_EQ(root + "/Data/Profiles/Profile00.ppr",
              platform::ResolvePath(root + "\\data\\PROFILES\\profile00.PPR"));
    // A new name keeps its spelling; the existing directories above it are still matched.
    EXPECT_EQ(root + "/Data/Profiles/New.ppr",
              platform::ResolvePath(root + "/DATA/profiles/New.ppr"));
    EXPECT_EQ(root + "/Data/Missing/Deeper/x",
              platform::ResolvePath(root + "/data/Missing/Deeper/x"));
    EXPECT_EQ(root + "/Data/Profiles/", platform::ResolvePath(root + "/data/profiles/"));
}

TEST(PlatformPathTest, ResolvePathOfARelativePathStartsAtTheWorkingDirectory) {
    TempDir dir;
    WriteFile(dir / "Oak/Realm.oak", "x");
    char saved[4096];
    ASSERT_TRUE(getcwd(saved, sizeof(saved)));
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    EXPECT_EQ("Oak/Realm.oak", platform::ResolvePath("oak\\realm.OAK"));
    EXPECT_EQ("./Oak/Realm.oak", platform::ResolvePath(".\\OAK\\realm.oak"));
    EXPECT_EQ("Oak/new.txt", platform::ResolvePath("oak\\new.txt"));
    ASSERT_EQ(0, chdir(saved));
}

}  // namespace
