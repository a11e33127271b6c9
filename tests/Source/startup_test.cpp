#include "Source/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "shared/file.h"

namespace {

TEST(StartupTest, StagedExecutableNameReplacesFirstLetterAndCutsAtFirstDot) {
    EXPECT_EQ("_rownfall.ree", StagedExecutableName("Crownfall.exe"));
    EXPECT_EQ("_rownfall.ree", StagedExecutableName("Crownfall"));
    EXPECT_EQ("_atch.ree", StagedExecutableName("patch.v2.exe"));
}

TEST(StartupTest, RunDecisionTakesTheFirstMatchingRow) {
    struct Case {
        bool marker, patch, staged, profile;
        RunDecision decision;
        bool quiet;
    };
    const Case cases[] = {
        {true, false, true, true, RunDecision::AskToResumePatch, false},
        // The marker wins even on a first run, and the quiet flag stays off.
        {true, true, false, false, RunDecision::AskToResumePatch, false},
        {false, true, true, true, RunDecision::RunFrontEnd, false},
        {false, false, false, true, RunDecision::RunFrontEnd, false},
        {false, false, true, false, RunDecision::RunFrontEnd, true},
        {false, false, true, true, RunDecision::LaunchGame, false},
    };
    for (const Case& c : cases) {
        StartupState state;
        state.patchInProgressMarkerPresent = c.marker;
        state.patchRequestedOnCommandLine = c.patch;
        state.stagedExecutablePresent = c.staged;
        state.firstProfilePresent = c.profile;
        bool quiet = !c.quiet;
        EXPECT_EQ(c.decision, DecideRun(state, &quiet));
        EXPECT_EQ(c.quiet, quiet);
    }
}

// Starts up with argv as the process's arguments and answers what the entry made of them.
StartupState StartWith(std::vector<const char*> argv) {
    platform::InitProcess(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
    FileReset();
    StartupState state;
    RunStartup(&state);
    return state;
}

TEST(StartupTest, PatchIsLookedForInTheArgumentsOnly) {
    // A program path with "/patch" in it must not force the check.
    StartupState state = StartWith({"/games/patches/Crownfall", "-Window"});
    EXPECT_FALSE(state.patchRequestedOnCommandLine);
    EXPECT_STREQ("-window", state.commandLine);

    state = StartWith({"/games/Crownfall", "-Window", "/PaTcH"});
    EXPECT_TRUE(state.patchRequestedOnCommandLine);
    EXPECT_STREQ("-window /patch", state.commandLine);
    // The whole line is lowered behind the program name, which keeps its letter case.
    EXPECT_STREQ("/games/Crownfall -window /patch", platform::GetCommandLine());

    // A verify of every file is a check too.
    state = StartWith({"/games/Crownfall", "/Verify"});
    EXPECT_TRUE(state.patchRequestedOnCommandLine);
}

}  // namespace
