#include "Source/startup.h"

#include <gtest/gtest.h>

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
        state.patchMarkerPresent = c.marker;
        state.patchRequested = c.patch;
        state.stagedPresent = c.staged;
        state.profilePresent = c.profile;
        bool quiet = !c.quiet;
        EXPECT_EQ(c.decision, DecideRun(state, &quiet));
        EXPECT_EQ(c.quiet, quiet);
    }
}

}  // namespace
