// The swaps before the game starts, in a temporary game directory.
#include "Source/launch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "Source/dialogs.h"
#include "patcher/install/install.h"
#include "patcher/signing/sha256.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::fault::Operation;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

std::string DigestOf(const std::string& bytes) {
    return Sha256Hex(Sha256Of(bytes.data(), bytes.size()));
}

// The test program's own names, as LaunchGame and RecordStagedDigests derive them.
LaunchNames OwnNames() {
    const std::string module = platform::GetModulePath();
    return MakeLaunchNames(module.substr(module.rfind('\\') + 1).c_str());
}

class LaunchTest : public ::testing::Test {
  protected:
    void Write(const std::string& name, const std::string& bytes, int64_t time) {
        WriteFile(dir_ / name, bytes);
        testing_support::SetModificationTime(dir_ / name, time);
    }
    testing_support::TempDir dir_;
    testing_support::CurrentDirectory inside_{dir_.path()};
};

TEST(LaunchNamesTest, NamesFromThePatchersFileName) {
    const LaunchNames plain = MakeLaunchNames("Crownfall.exe");
    EXPECT_EQ("Crownfall.exe", plain.canonical);
    EXPECT_EQ("Crownfall.ree", plain.game);
    EXPECT_EQ("_rownfall.ree", plain.stagedGame);
    EXPECT_EQ("Crownfall.old", plain.gameBackup);
    const LaunchNames staged = MakeLaunchNames("_rownfall.exe");
    EXPECT_EQ("Crownfall.exe", staged.canonical);
    EXPECT_EQ("Crownfall.ree", staged.game);
}

TEST(LaunchNamesTest, ACommandLineThatWouldBeCutIsNotMade) {
    EXPECT_EQ("\\games\\Crownfall.ree /patch",
              GameCommandLine("\\games\\", "Crownfall.ree", "/patch"));
    EXPECT_EQ("\"\\my games\\Crownfall.ree\" -x",
              GameCommandLine("\\my games\\", "Crownfall.ree", "-x"));
    const std::string longArguments(260 - 20, 'a');
    EXPECT_EQ("", GameCommandLine("\\games\\", "Crownfall.ree", longArguments.c_str()));
}

TEST_F(LaunchTest, LibraryIsReplacedOnlyWhenTheTimesDiffer) {
    struct Case {
        int64_t newTime;
        bool replaced;
    };
    for (const Case& c : {Case{1000, false}, Case{2000, true}, Case{500, true}}) {
        Write("granny2.dll", "old", 1000);
        Write("granny2.new", "new", c.newTime);
        SwapLibrary(true, false);
        EXPECT_EQ(c.replaced ? "new" : "old", ReadFile(dir_ / "granny2.dll")) << c.newTime;
        EXPECT_TRUE(Exists(dir_ / "granny2.new"));
        EXPECT_FALSE(Exists(dir_ / "granny2.old"));
    }
    // The copy carries the staged file's time: a second swap finds nothing to do.
    Write("granny2.new", "newer", 3000);
    SwapLibrary(false, false);
    EXPECT_EQ("new", ReadFile(dir_ / "granny2.old"));
    platform::fault::Arm(platform::fault::Operation::Copy, "granny2.new", -1);
    SwapLibrary(true, false);
    platform::fault::Reset();
    EXPECT_EQ("newer", ReadFile(dir_ / "granny2.dll"));
}

// A swap whose copy cannot be put on the disk before its rename is no swap: the old library
// stays, the staged one and the journal stay for the next start, and the game is not started.
TEST_F(LaunchTest, AFailedSyncOfTheSwapKeepsTheOldLibraryAndStartsNoGame) {
    Write("granny2.dll", "old", 1000);
    Write("granny2.new", "new", 2000);
    platform::fault::Arm(Operation::Sync, dir_.path(), -1);
    EXPECT_FALSE(SwapLibrary(true, false));
    platform::fault::Reset();
    EXPECT_EQ("old", ReadFile(dir_ / "granny2.dll"));
    EXPECT_EQ("new", ReadFile(dir_ / "granny2.new"));
    EXPECT_FALSE(Exists(dir_ / "granny2.dll.new"));
    EXPECT_TRUE(Exists(dir_ / kWorkJournalName));
    // Once the disk takes it, the next start swaps (its lines join the journal left, which the
    // next scan clears).
    EXPECT_TRUE(SwapLibrary(true, false));
    EXPECT_EQ("new", ReadFile(dir_ / "granny2.dll"));
}

using LaunchDeathTest = LaunchTest;

TEST_F(LaunchDeathTest, ALockedGameExecutableEndsThePatcherWithoutTheGame) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Write("Crownfall.ree", "old game", 1000);
    // The test program's own name gives the staged names: stage one for it.
    const LaunchNames names = MakeLaunchNames(
        platform::GetModulePath().substr(platform::GetModulePath().rfind('\\') + 1).c_str());
    Write(names.stagedGame, "new game", 2000);
    EXPECT_EXIT(
        {
            platform::fault::Arm(platform::fault::Operation::Copy, names.stagedGame, -1);
            LaunchGame();
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(Exists(dir_ / "game_started.txt"));
    EXPECT_EQ("old game", ReadFile(dir_ / "Crownfall.ree"));
}

// A swap killed at each of its steps leaves the library whole, old or new; the next swap
// finishes it. (The copy carries the staged file's time from its first write on.)
TEST_F(LaunchDeathTest, ASwapKilledAtAnyStepLeavesOldOrNewAndTheNextStartFinishes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        Operation operation;  // Operation::Write: killed after 2,000 bytes of the copy
        const char* path;
    };
    const Case cases[] = {
        {"midway through the copy", Operation::Write, "granny2.dll.*"},
        {"just before the rename", Operation::Rename, "granny2.dll"},
        {"just after the rename", Operation::AfterRename, "granny2.dll"},
    };
    const std::string oldLibrary(5000, 'o');
    const std::string newLibrary(6000, 'n');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("granny2.dll", oldLibrary, 1000);
        Write("granny2.new", newLibrary, 2000);
        EXPECT_EXIT(
            {
                if (c.operation == Operation::Write) {
                    platform::fault::ArmCrashAfterBytes(c.path, 2000);
                } else {
                    platform::fault::ArmCrash(c.operation, c.path);
                }
                SwapLibrary(true, false);
                std::exit(3);
            },
            ::testing::KilledBySignal(SIGKILL), "");
        const std::string library = ReadFile(dir_ / "granny2.dll");
        EXPECT_TRUE(library == oldLibrary || library == newLibrary) << library.size();
        SwapLibrary(true, false);
        EXPECT_EQ(newLibrary, ReadFile(dir_ / "granny2.dll"));
    }
}

class StagedGameTest : public LaunchTest {
  protected:
    void SetUp() override {
        Write(names_.game, "old game", 1000);
        Write(names_.stagedGame, "new game", 2000);
        SetRenderer(platform::ui::CreateHeadlessRenderer(told_, nullptr));
    }
    void TearDown() override {
        ReleaseRenderer();
        std::fclose(told_);
    }
    std::string Told() {
        std::fflush(told_);
        return ReadFile(dir_ / "told.txt");
    }

    const LaunchNames names_ = MakeLaunchNames("Crownfall.exe");
    std::FILE* told_ = std::fopen((dir_ / "told.txt").c_str(), "w");
};

TEST_F(StagedGameTest, IsSwappedInOnlyWhenItMatchesItsRecordedSha256) {
    struct Case {
        const char* name;
        std::string recorded;  // "" : no record
        bool required;         // the build verifies releases
        bool swapped;
    };
    const Case cases[] = {
        {"matches", DigestOf("new game"), false, true},
        {"matches, verifying build", DigestOf("new game"), true, true},
        {"no record", "", false, true},
        {"no record, verifying build", "", true, false},
        {"another file's digest", DigestOf("old game"), false, false},
        {"not a digest", "not hex", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(names_.game, "old game", 1000);
        Write(names_.stagedGame, "new game", 2000);
        ASSERT_TRUE(WriteStagedDigests({{names_.stagedGame, c.recorded}}));
        EXPECT_EQ(c.swapped, SwapGameExecutable(names_, c.required));
        EXPECT_EQ(c.swapped ? "new game" : "old game", ReadFile(dir_ / names_.game));
        // A refused file goes, so that the next start checks for updates and fetches it again.
        EXPECT_EQ(c.swapped, Exists(dir_ / names_.stagedGame));
        const bool told = Told().find("it was not started") != std::string::npos;
        EXPECT_EQ(!c.swapped, told) << Told();
    }
}

// The staged library is code the game loads: it is held to the same proof as the game program.
TEST_F(StagedGameTest, TheStagedLibraryIsSwappedInOnlyWhenItMatchesItsRecordedSha256) {
    struct Case {
        const char* name;
        std::string recorded;  // "" : no record
        bool required;         // the build verifies releases
        bool swapped;
    };
    const Case cases[] = {
        {"matches", DigestOf("new library"), false, true},
        {"matches, verifying build", DigestOf("new library"), true, true},
        {"no record", "", false, true},
        {"no record, verifying build", "", true, false},
        {"another file's digest", DigestOf("old library"), true, false},
        {"not a digest", "not hex", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("granny2.dll", "old library", 1000);
        Write("granny2.new", "new library", 2000);
        // The game's record beside it does not stand in for the library's.
        ASSERT_TRUE(WriteStagedDigests(
            {{names_.stagedGame, DigestOf("new library")}, {"granny2.new", c.recorded}}));
        EXPECT_EQ(c.swapped, SwapLibrary(true, c.required));
        EXPECT_EQ(c.swapped ? "new library" : "old library", ReadFile(dir_ / "granny2.dll"));
        EXPECT_EQ(c.swapped, Exists(dir_ / "granny2.new"));
        const bool told = Told().find("it was not installed") != std::string::npos;
        EXPECT_EQ(!c.swapped, told) << Told();
    }
}

TEST_F(StagedGameTest, AGameInUseIsRetriedAndTheSwapLeavesNoWorkFileBehind) {
    platform::fault::Arm(Operation::Copy, names_.stagedGame, 3);
    EXPECT_TRUE(SwapGameExecutable(names_, false));
    platform::fault::Reset();
    EXPECT_EQ("new game", ReadFile(dir_ / names_.game));
    EXPECT_FALSE(Exists(dir_ / (names_.game + ".new")));
    // Once the swap is on the disk its journal lines go too.
    EXPECT_FALSE(Exists(dir_ / "patchwork.jnl"));
}

TEST_F(StagedGameTest, ARefusedFileKeepsTheOldGameAndTheGameIsNotStarted) {
    WriteFile(dir_ / names_.game, "#!/bin/sh\necho old > started.txt\n");
    ASSERT_TRUE(WriteStagedDigests({{OwnNames().stagedGame, DigestOf("something else")}}));
    Write(OwnNames().stagedGame, "#!/bin/sh\necho new > started.txt\n", 2000);
    // The game is looked for beside the test program, where there is none: LaunchGame must come
    // back either way, and it must not have swapped or started anything here.
    LaunchGame();
    EXPECT_FALSE(Exists(dir_ / OwnNames().stagedGame));
    EXPECT_FALSE(Exists(dir_ / "started.txt"));
    EXPECT_NE(std::string::npos, Told().find("does not match its SHA-256")) << Told();
}

TEST_F(LaunchTest, TheRecordKeepsWhatTheManifestGivesForTheStagedFiles) {
    const LaunchNames names = OwnNames();
    const std::string digest = DigestOf("the new game");
    const std::string libraryDigest = DigestOf("the new library");
    auto load = [&](const std::string& attributes, const std::string& library) {
        WriteFile(dir_ / "manifest.xml",
                  "<HaldenPatcher Version=\"1\"><Product Name=\"Crownfall\">"
                  "<Directory Name=\"data\"><File Name=\"" +
                      names.stagedGame + "\" SHA256=\"" + DigestOf("x") +
                      "\"/></Directory><File Name=\"" + names.stagedGame + "\" TotalSize=\"12\" " +
                      attributes + "/>" + library + "</Product></HaldenPatcher>");
        testing_support::RecordingPatcher patcher;
        patcher.SetAutoScan(false);
        ASSERT_TRUE(patcher.InitializeFromFile("manifest.xml", kFlagWait));
        RecordStagedDigests(patcher);
    };
    load("SHA256=\"" + digest + "\"",
         "<File Name=\"granny2.dll\" LocalName=\"granny2.new\" "
         "SHA256=\"" +
             libraryDigest + "\"/>");
    EXPECT_EQ(digest, ReadStagedDigest(names.stagedGame).value_or("none"));
    EXPECT_EQ(libraryDigest, ReadStagedDigest("granny2.new").value_or("none"));
    EXPECT_EQ(digest + "  " + names.stagedGame + "\n" + libraryDigest + "  granny2.new\n",
              ReadFile(dir_ / kStagedDigestsName));
    // A manifest that gives none leaves none recorded.
    load("", "<File Name=\"granny2.dll\" LocalName=\"granny2.new\"/>");
    EXPECT_FALSE(Exists(dir_ / kStagedDigestsName));
}

}  // namespace
