// The window renderer under Xvfb: each dialog drawn from its template and driven by its
// procedure, and the built program run end to end with Yes and OK pressed through xdotool.
// Skipped when Xvfb cannot start. With CROWNFALL_SCREENSHOTS=DIR the dialogs are saved there as
// PNG files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Source/dialogs.h"
#include "Source/patcher_window.h"
#include "platform/ui.h"
#include "platform/window.h"
#include "shared/file.h"
#include "tests/support/child_process.h"
#include "tests/support/patch_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_and_shell.h"

// The font libraries under FLTK keep their caches until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libXft.so\nleak:libX11.so\n";
}

namespace {

using testing_support::Shell;
using testing_support::TempDir;
using testing_support::WaitFor;

// One Xvfb server for the test program, on a display number of its own.
class XvfbTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string program = Shell("command -v Xvfb");
        program = program.substr(0, program.find('\n'));
        if (program.empty()) {
            return;
        }
        // Two test programs may start their servers at the same moment, so each asks for a
        // display number of its own (from its process id) instead of racing for the lowest free
        // one; a number in use makes Xvfb exit, and the next one is tried. -noreset: without it
        // the server resets whenever its last client leaves (the readiness probe below, one
        // test's window) and refuses the next connection while it does.
        log_ = std::make_unique<TempDir>();
        for (int attempt = 0; attempt < 8 && pid_ <= 0; ++attempt) {
            const std::string number = std::to_string(100 + (getpid() * 8 + attempt) % 30000);
            // Standard error goes to the same file: the display is the line that is the number.
            const std::string log = *log_ / ("xvfb" + std::to_string(attempt) + ".txt");
            pid_ = testing_support::SpawnChild({program, ":" + number, "-displayfd", "1", "-screen",
                                                "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
                                               log);
            std::string display;
            if (pid_ > 0 &&
                WaitFor(
                    [&] {
                        display = testing_support::ReadFile(log);
                        return display.find("\n" + number + "\n") != std::string::npos ||
                               display.rfind(number + "\n", 0) == 0 ||
                               !testing_support::ChildRunning(pid_);
                    },
                    10) &&
                testing_support::ChildRunning(pid_) &&
                // On a loaded machine the first connection can still be refused for a moment.
                WaitFor(
                    [&] {
                        return !Shell("DISPLAY=:" + number +
                                      " xdotool getdisplaygeometry 2>/dev/null")
                                    .empty();
                    },
                    10)) {
                setenv("DISPLAY", (":" + number).c_str(), 1);
            } else if (pid_ > 0) {
                testing_support::StopChild(pid_);
                pid_ = -1;
            }
        }
    }
    static void TearDownTestSuite() {
        if (pid_ > 0) {
            ReleaseRenderer();
            testing_support::StopChild(pid_);
        }
        log_.reset();
        unsetenv("DISPLAY");
    }
    void SetUp() override {
        if (pid_ <= 0) {
            GTEST_SKIP() << "Xvfb cannot start";
        }
    }

    // Saves the window of that title when screenshots were asked for.
    static void Screenshot(const std::string& title, const std::string& name) {
        const char* directory = std::getenv("CROWNFALL_SCREENSHOTS");
        if (directory == nullptr) {
            return;
        }
        const std::string id = Shell("xdotool search --name \"^" + title + "$\" | head -1");
        Shell("import -window " + id.substr(0, id.find('\n')) + " " + directory + "/" + name +
              ".png");
    }

    static std::unique_ptr<TempDir> log_;
    static pid_t pid_;
};

std::unique_ptr<TempDir> XvfbTest::log_;
pid_t XvfbTest::pid_ = -1;

void Pump(int rounds) {
    for (int i = 0; i < rounds; ++i) {
        PumpMessages();
    }
}

TEST_F(XvfbTest, DialogsAreDrawnFromTheirTemplates) {
    auto renderer = platform::ui::CreateWindowRenderer();
    ASSERT_NE(nullptr, renderer);
    EXPECT_STREQ("window", renderer->Name());
    SetRenderer(std::move(renderer));

    PatcherWindow patcher;
    const platform::WindowHandle checking = CreateDialogWindow(kDialogChecking);
    ASSERT_NE(platform::kNoWindow, checking);
    CenterAndShow(checking);
    patcher.overallPercent = 42;
    patcher.checkStep = PatcherWindow::kCheckConnecting;
    platform::PostMessage(checking, kMessagePatcherUpdate, 0, 0);
    Pump(30);
    EXPECT_NE("", Shell("xdotool search --name '^Checking for Updates$'"));
    Screenshot("Checking for Updates", "checking");
    DestroyDialogWindow(checking);

    const platform::WindowHandle patch = CreateDialogWindow(kDialogPatch);
    ASSERT_NE(platform::kNoWindow, patch);
    CenterAndShow(patch);
    patcher.filePercent = 63;
    patcher.overallPercent = 38;
    patcher.secondsLeft = 95;
    patcher.completionTime = 1766085000;
    patcher.bytesToDownload = 7340032;
    patcher.bytesDownloaded = 2621440;
    patcher.bytesPerSecond = 524288;
    patcher.OnFileStatus("realm.oak", kActivityDownloadStarted);
    platform::PostMessage(patch, kMessagePatcherUpdate, 0, 0);
    Pump(30);
    EXPECT_NE("", Shell("xdotool search --name '^Updating Crownfall$'"));
    Screenshot("Updating Crownfall", "patch");
    DestroyDialogWindow(patch);

    TempDir dir;
    testing_support::CurrentDirectory inside(dir.path());
    testing_support::WriteFile(dir / "changelog.txt",
                               "Version 1.2.0\n\n- The northern gate opens at dawn.\n- Faster "
                               "loading of the realm archive.\n- Fixed the lantern that "
                               "flickered in the mines.\n");
    FileInit(nullptr);
    const platform::WindowHandle changes = CreateDialogWindow(kDialogChanges);
    CenterAndShow(changes);
    Pump(30);
    Screenshot("What's New in Crownfall", "changes");
    // OK ends the dialog's loop.
    Shell("xdotool search --name \"^What's New in Crownfall$\" windowfocus --sync key Return");
    EXPECT_TRUE(WaitFor(
        [&] {
            PumpMessages();
            return GetCurrentWindow() == platform::kNoWindow;
        },
        10));
    DestroyDialogWindow(changes);

    // The question opens over the middle of the dialog shown (not at the mouse pointer);
    // Return answers Yes.
    const platform::WindowHandle under = CreateDialogWindow(kDialogChecking);
    CenterAndShow(under);
    Pump(10);
    auto centre = [](const std::string& title) {
        const std::string id = Shell("xdotool search --name '^" + title + "$' | head -1");
        int x = 0, y = 0, width = 0, height = 0;
        const std::string geometry =
            Shell("xdotool getwindowgeometry --shell " + id.substr(0, id.find('\n')));
        std::sscanf(geometry.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &x, &y, &width,
                    &height);
        return std::make_pair(x + width / 2, y + height / 2);
    };
    std::pair<int, int> boxCentre;
    std::thread player([&] {
        WaitFor([] { return !Shell("xdotool search --name '^Crownfall Update$'").empty(); }, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Screenshot("Crownfall Update", "question");
        boxCentre = centre("Crownfall Update");
        Shell("xdotool search --name '^Crownfall Update$' windowfocus --sync key Return");
    });
    EXPECT_TRUE(
        AskYesNo("An update of 4.50 MB is ready for Crownfall.\nDo you want to download "
                 "it now?"));
    player.join();
    const std::pair<int, int> dialogCentre = centre("Checking for Updates");
    EXPECT_NEAR(dialogCentre.first, boxCentre.first, 30);
    EXPECT_NEAR(dialogCentre.second, boxCentre.second, 30);
    DestroyDialogWindow(under);
    ReleaseRenderer();
}

// A problem box answers the button pressed: Escape the last, Return the middle one of three.
TEST_F(XvfbTest, ProblemBoxesOfferTheirNextSteps) {
    if (Shell("command -v xdotool").empty()) {
        GTEST_SKIP() << "xdotool is not installed";
    }
    auto renderer = platform::ui::CreateWindowRenderer();
    ASSERT_NE(nullptr, renderer);
    struct Box {
        const char* screenshot;
        const char* key;
        std::string text;
        std::vector<std::string> choices;
        int expected;
    };
    const Box boxes[] = {
        {"disk_space",
         "Escape",
         "Not enough free disk space on /home for this update of Crownfall: it needs 312 MB and "
         "120 MB are free. Please free up at least 192 MB on /home, then choose Retry.",
         {"Retry", "Quit"},
         1},
        {"error",
         "Return",
         "data/realm.oak could not be replaced: the file is read-only, locked or in use. Please "
         "close Crownfall and any program that may use the file, make sure it is not read-only, "
         "then choose Check again.\n\nThe update is not complete: Crownfall may not work as it "
         "should until it is.",
         {"Start the game as it is", "Check again", "Quit"},
         1},
    };
    for (const Box& box : boxes) {
        SCOPED_TRACE(box.screenshot);
        std::thread player([&box] {
            WaitFor([] { return !Shell("xdotool search --name '^Crownfall Update$'").empty(); },
                    10);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            Screenshot("Crownfall Update", box.screenshot);
            Shell(
                std::string("xdotool search --name '^Crownfall Update$' windowfocus --sync key ") +
                box.key);
        });
        EXPECT_EQ(box.expected, renderer->Choose("Crownfall Update", box.text, box.choices));
        player.join();
    }
}

TEST_F(XvfbTest, ProgramInAWindowPatchesRestartsAndStartsTheGame) {
    if (Shell("command -v xdotool").empty()) {
        GTEST_SKIP() << "xdotool is not installed";
    }
    testing_support::PatchServer server;
    TempDir game;
    setenv("TZ", "UTC", 1);
    server.WriteOldTree(game.path());
    std::filesystem::copy_file(std::string(CROWNFALL_BINARY_DIR) + "/Source/Crownfall",
                               game / "Crownfall");
    std::filesystem::copy_file(std::string(CROWNFALL_SOURCE_DIR) + "/data/globaltext.txt",
                               game / "globaltext.txt");
    testing_support::WriteFile(game / "Crownfall.ree",
                               "#!/bin/sh\nprintf '%s\\n' \"$*\" > game_started.txt\n");
    testing_support::WriteFile(game / "profile00.ppr", "");
    setenv("CROWNFALL_PATCH_SERVER", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
    setenv("CROWNFALL_FRONTEND", "window", 1);
    const pid_t pid =
        testing_support::SpawnChild({game / "Crownfall", "/PaTcH", "-Window"}, game / "out.txt");
    ASSERT_GT(pid, 0);
    const std::string started = game / "game_started.txt";
    // Yes to the question, then OK to each change log (the restarted patcher shows one too).
    auto press = [](const char* title) {
        Shell(std::string("xdotool search --name \"^") + title +
              "$\" windowfocus --sync key Return 2>/dev/null");
    };
    EXPECT_TRUE(WaitFor(
        [&] {
            press("Crownfall Update");
            press("What's New in Crownfall");
            return testing_support::Exists(started);
        },
        60))
        << testing_support::ReadFile(game / "out.txt");
    unsetenv("CROWNFALL_FRONTEND");
    unsetenv("CROWNFALL_PATCH_SERVER");
    ASSERT_TRUE(WaitFor([&] { return !testing_support::ReadFile(started).empty(); }, 5));
    for (const auto& [path, bytes] : server.ExpectedTree()) {
        EXPECT_EQ(bytes, testing_support::ReadFile(game / path)) << path;
    }
    EXPECT_FALSE(testing_support::Exists(game / "oak/Patch.hlf"));
    EXPECT_EQ("/patch -window /multiple\n", testing_support::ReadFile(started));
}

}  // namespace
