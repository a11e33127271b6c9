/*
 * Checks where the desktop and start menu folders are found from HOME, the XDG variables and the
 * user-dirs.dirs file. Each test first sets the variables it depends on, then compares the folder
 * returned. Variables and file are changed between calls within a test, so the answers must follow
 * their present state.
 */
#include "platform/shell.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// Sets or clears an environment variable for one test; each test case runs in its own process.
void SetVariable(const char* name, const char* value) {
    // Null removes the variable, while an empty string leaves it set to nothing; the last test
    // relies on the difference.
    if (value) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

TEST(PlatformShellTest, DesktopComesFromUserDirsWithHomeExpanded) {
    TempDir home;
    SetVariable("HOME", home.path().c_str());
    // Without this variable the file is looked for in .config below HOME, where the loop writes
    // it.
    SetVariable("XDG_CONFIG_HOME", nullptr);
    struct Case {
        const char* file;
        std::string desktop;
    } cases[] = {
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", home / "Schreibtisch"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n  XDG_DESKTOP_DIR = \"/srv/desk/\"\n", "/srv/desk"},
        {"XDG_DESKTOP_DIR=\"$HOME/My\\\"Desk\"\n", home / "My\"Desk"},
        {"XDG_DESKTOP_DIR=\"relative\"\n", home / "Desktop"},
        {"XDG_DESKTOP_DIR=\"$HOMEWORK\"\n", home / "Desktop"},
        {"", home / "Desktop"},
    };
    // A slash at the end is dropped and an escaped quote is unescaped. A relative value is
    // refused, and "$HOMEWORK" is not read as "$HOME" followed by "WORK"; both fall back to
    // Desktop below HOME, as an empty file does.
    for (const Case& c : cases) {
        WriteFile(home / ".config/user-dirs.dirs", c.file);
        EXPECT_EQ(c.desktop, platform::GetDesktopFolder()) << c.file;
    }
}

TEST(PlatformShellTest, DesktopHonoursXdgConfigHome) {
    TempDir home;
    TempDir config;
    SetVariable("HOME", home.path().c_str());
    SetVariable("XDG_CONFIG_HOME", config.path().c_str());
    // The file lies directly in the configured directory, without .config, but $HOME inside it
    // still means HOME.
    WriteFile(config / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Elsewhere\"\n");
    EXPECT_EQ(home / "Elsewhere", platform::GetDesktopFolder());
}

TEST(PlatformShellTest, StartMenuFollowsXdgDataHome) {
    SetVariable("HOME", "/home/player");
    SetVariable("XDG_DATA_HOME", nullptr);
    EXPECT_EQ("/home/player/.local/share/applications", platform::GetStartMenuFolder());
    SetVariable("XDG_DATA_HOME", "/data/player");
    EXPECT_EQ("/data/player/applications", platform::GetStartMenuFolder());
    // A relative value is ignored as if the variable were not set.
    SetVariable("XDG_DATA_HOME", "not/absolute");
    EXPECT_EQ("/home/player/.local/share/applications", platform::GetStartMenuFolder());
}

TEST(PlatformShellTest, EnvironmentVariables) {
    SetVariable("CROWNFALL_TEST_VARIABLE", "value");
    EXPECT_EQ("value", platform::GetEnvironmentVariable("CROWNFALL_TEST_VARIABLE"));
    SetVariable("CROWNFALL_TEST_VARIABLE", "");
    EXPECT_EQ("", platform::GetEnvironmentVariable("CROWNFALL_TEST_VARIABLE"));
    SetVariable("CROWNFALL_TEST_VARIABLE", nullptr);
    // An unset variable gives nullopt, which a caller can tell from one set to the empty string
    // above.
    EXPECT_EQ(std::nullopt, platform::GetEnvironmentVariable("CROWNFALL_TEST_VARIABLE"));
}

}  // namespace
