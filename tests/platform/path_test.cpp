/*
 * Pins down how paths written with drive letters, backslashes and any letter case become names on
 * the host. The first two tests work on strings alone; the others build real directories and
 * compare the answer of ResolvePath with the spelling on disk. The last two alternate changes to
 * one directory with lookups in it, so the order of their steps matters: a listing remembered from
 * an earlier lookup must not decide a later one. Every path is made below a temporary directory,
 * which keeps the tests apart.
 */
#include "platform/path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/confine.h"
#include "platform/file.h"

#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// A drive is a letter and a colon. Dropping it leaves the rest as relative or absolute as it was:
// "D:relative\\a" gives "relative/a", without a leading separator. A digit is no drive letter, so
// "1:\\not a drive" keeps its first two characters and just the separator changes.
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

// A drive alone is enough, as "z:" shows; no separator has to follow it. "1:\\x" is relative
// because a digit names no drive.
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
    // Null is a permitted argument and counts as not absolute, like the empty string.
    EXPECT_FALSE(platform::IsAbsolutePath(nullptr));
    EXPECT_STREQ("", platform::DrivePrefix());
}

TEST(PlatformPathTest, ResolvePathMatchesEachComponentRegardlessOfCase) {
    TempDir dir;
    WriteFile(dir / "Data/Profiles/Profile00.ppr", "x");
    std::string root = dir.path();

    EXPECT_EQ(root + "/Data/Profiles/Profile00.ppr",
              platform::ResolvePath(root + "/Data/Profiles/Profile00.ppr"));
    // Separators and letter case are both off here: every component, the file name included, comes
    // back in the spelling found on disk.
    EXPECT_EQ(root + "/Data/Profiles/Profile00.ppr",
              platform::ResolvePath(root + "\\data\\PROFILES\\profile00.PPR"));
    // A new name keeps its spelling; the existing directories above it are still matched.
    EXPECT_EQ(root + "/Data/Profiles/New.ppr",
              platform::ResolvePath(root + "/DATA/profiles/New.ppr"));
    // Matching stops to matter at the first component that does not exist: "data" becomes "Data",
    // then "Missing/Deeper/x" is kept as written.
    EXPECT_EQ(root + "/Data/Missing/Deeper/x",
              platform::ResolvePath(root + "/data/Missing/Deeper/x"));
    // The separator at the end survives, so a caller can still append a name to the result.
    EXPECT_EQ(root + "/Data/Profiles/", platform::ResolvePath(root + "/data/profiles/"));
}

TEST(PlatformPathTest, ResolvePathOfARelativePathStartsAtTheWorkingDirectory) {
    TempDir dir;
    WriteFile(dir / "Oak/Realm.oak", "x");
    char saved[4096];
    // The working directory belongs to the whole process, so it is saved here and restored at the
    // end, before the temporary directory goes away.
    ASSERT_TRUE(getcwd(saved, sizeof(saved)));
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    EXPECT_EQ("Oak/Realm.oak", platform::ResolvePath("oak\\realm.OAK"));
    // The answer stays relative and a leading "." is kept; no working directory is put in front.
    EXPECT_EQ("./Oak/Realm.oak", platform::ResolvePath(".\\OAK\\realm.oak"));
    EXPECT_EQ("Oak/new.txt", platform::ResolvePath("oak\\new.txt"));
    ASSERT_EQ(0, chdir(saved));
}

// Lookups ignoring case keep one listing per directory; every change to the directory must be
// seen, whether the layer made it or another program did behind its back.
TEST(PlatformPathTest, LookupsIgnoringCaseSeeEveryChangeToTheDirectory) {
    TempDir dir;
    WriteFile(dir / "Game/Data.pak", "x");
    const std::string game = dir.path() + "/Game";
    // This first lookup gives the layer a listing to remember. Without it the checks below could
    // pass simply because the directory is read for the first time.
    ASSERT_EQ(game + "/Data.pak", platform::ResolvePath(game + "/DATA.PAK"));

    // Another program adds and removes names: the directory's time changes, the listing is read
    // again.
    WriteFile(dir / "Game/Sound.pak", "x");
    EXPECT_EQ(game + "/Sound.pak", platform::ResolvePath(game + "/sound.PAK"));
    ASSERT_EQ(0, unlink((game + "/Data.pak").c_str()));
    // With Data.pak gone the name counts as new and keeps the spelling asked for. A stale listing
    // would still answer "Data.pak".
    EXPECT_EQ(game + "/data.pak", platform::ResolvePath(game + "/data.pak"));

    // The layer's own renames, creates and removals, by path and confined below a root.
    ASSERT_TRUE(platform::RenameFile((game + "/Sound.pak").c_str(), (game + "/Music.pak").c_str()));
    // The old name must be forgotten and the new one known: "sound.pak" comes back as asked,
    // "MUSIC.pak" as "Music.pak".
    EXPECT_EQ(game + "/sound.pak", platform::ResolvePath(game + "/sound.pak"));
    EXPECT_EQ(game + "/Music.pak", platform::ResolvePath(game + "/MUSIC.pak"));
    platform::File created;
    ASSERT_TRUE(platform::OpenFileInside(&created, game.c_str(), "Voice.pak", "wx"));
    created.Close();
    EXPECT_EQ(game + "/Voice.pak", platform::ResolvePath(game + "/voice.pak"));
    // Deletion ignores case as well: "VOICE.PAK" removes the file created as "Voice.pak".
    ASSERT_TRUE(platform::DeleteFileInside(game.c_str(), "VOICE.PAK"));
    EXPECT_EQ(game + "/voice.pak", platform::ResolvePath(game + "/voice.pak"));

    // Two names that differ only in case: removing one leaves the other found.
    WriteFile(dir / "Game/Map.dat", "x");
    WriteFile(dir / "Game/MAP.dat", "x");
    ASSERT_TRUE(platform::DeleteFileInside(game.c_str(), "Map.dat"));
    // "map.dat" matches neither spelling exactly, so the answer must come from the entry that is
    // left, not from the one just removed.
    EXPECT_EQ(game + "/MAP.dat", platform::ResolvePath(game + "/map.dat"));
}

// Download threads create and rename files in one folder at once while others look names up.
TEST(PlatformPathTest, LookupsIgnoringCaseHoldWhileThreadsChangeOneDirectory) {
    TempDir dir;
    WriteFile(dir / "Game/.keep", "");
    const std::string game = dir.path() + "/Game";
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        // Thread and round number make each name unique, as in "File2_17", so the threads share
        // the directory and its listing but not a file. Failures are counted in an atomic and
        // checked once after all threads are joined.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                const std::string name = "File" + std::to_string(t) + "_" + std::to_string(i);
                platform::File file;
                if (!platform::OpenFileInside(&file, game.c_str(), (name + ".New").c_str(), "wbx"))
                    ++wrong;
                file.Close();
                // The file was created with the ending ".New" and is renamed from ".new", so the
                // source has to be found ignoring case. The new name is then looked up as spelled
                // and with its first four letters in capitals: "File2_17" as "FILE2_17".
                if (!platform::RenameFileInside(game.c_str(), (name + ".new").c_str(),
                                                name.c_str()) ||
                    platform::ResolvePath(game + "/" + name + "") != game + "/" + name ||
                    platform::ResolvePath(game + "/FILE" + name.substr(4)) != game + "/" + name) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, wrong.load());
}

}  // namespace
