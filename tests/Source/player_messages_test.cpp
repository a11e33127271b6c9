// The words a player is given for each kind of failure, with the exit status that goes with it:
// the next step is always named, and the numbers of the HTTP layer never stand alone.
#include "Source/player_messages.h"

#include <gtest/gtest.h>

#include "patcher/transfer/result_codes.h"
#include "platform/http.h"

namespace {

// A request that failed below HTTP: the status keeps its default and only the system error tells
// the reasons apart.
FailureCause Connection(int systemError) {
    FailureCause cause;
    cause.code = kResultSend;
    cause.systemError = systemError;
    return cause;
}

// A server that answered, but with an error status; the code keeps its default, so the wording has
// to come from the status.
FailureCause Status(int status) {
    FailureCause cause;
    cause.httpStatus = status;
    cause.url = "http://patch.example/crownfall/manifest.xml.gz";
    return cause;
}

// The transfer itself succeeded with 200 and the content was turned down, which must not be told
// as a connection problem.
FailureCause Refused(FailureCause::Manifest manifest) {
    FailureCause cause;
    cause.httpStatus = 200;
    cause.manifest = manifest;
    return cause;
}

// The same kResultNoConnection leads to three different exit statuses here: no server, refused
// release and cancelled. The cause and the cancelled flag decide between them, so the code alone
// is not enough to choose a message.
TEST(PlayerMessagesTest, ACheckThatFailedSaysWhyAndWhatToDo) {
    using platform::http::kErrorCannotConnect;
    using platform::http::kErrorNameNotResolved;
    using platform::http::kErrorTimeout;
    struct Case {
        const char* name;
        int code;
        FailureCause cause;
        bool cancelled;
        // A fragment that the text must contain, so the wording around it can change without
        // touching the row.
        const char* told;
        int status;
    };
    const Case cases[] = {
        {"refused", kResultNoConnection, Connection(kErrorCannotConnect), false,
         "the connection was refused. Please check your internet connection", kExitNoServer},
        {"timed out", kResultNoConnection, Connection(kErrorTimeout), false,
         "it did not answer in time", kExitNoServer},
        {"name not found", kResultNoConnection, Connection(kErrorNameNotResolved), false,
         "its name could not be found", kExitNoServer},
        {"404", kResultNoConnection, Status(404), false, "(HTTP 404, not found)", kExitNoServer},
        {"503", kResultNoConnection, Status(503), false, "(HTTP 503, service unavailable)",
         kExitNoServer},
        {"busy beyond the check", kResultRead,
         [] {
             FailureCause cause = Status(503);
             // With a wait time set, the text gives the 40 seconds instead of the plain 503
             // wording of the row before.
             cause.busySeconds = 40;
             return cause;
         }(),
         false, "The patch server is busy: it asked to be left alone for 40 s", kExitNoServer},
        {"malformed", kResultNoConnection, Refused(FailureCause::Manifest::Malformed), false,
         "is damaged", kExitRefusedRelease},
        {"too large", kResultNoConnection, Refused(FailureCause::Manifest::TooLarge), false,
         "larger than this patcher accepts", kExitRefusedRelease},
        {"unsigned", kResultSignature, FailureCause{}, false,
         "not signed by the publisher of Crownfall", kExitRefusedRelease},
        {"older", kResultRollback, FailureCause{}, false, "older than the version of Crownfall",
         kExitRefusedRelease},
        {"expired", kResultExpired, FailureCause{}, false, "has expired", kExitRefusedRelease},
        {"release state not written", kResultSync, FailureCause{}, false,
         "the disk reported an error", kExitInstallFailure},
        {"cancelled", kResultNoConnection, Connection(platform::http::kErrorCancelled), true,
         "The check for updates was cancelled.", kExitCancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PlayerProblem problem = DescribeCheckFailure(c.code, c.cause, c.cancelled);
        EXPECT_NE(std::string::npos, problem.text.find(c.told)) << problem.text;
        EXPECT_EQ(c.status, problem.exitStatus);
        // These digits may not occur anywhere in the text, so a new row must not use a value that
        // would print them, such as a wait of 120 seconds.
        EXPECT_EQ(std::string::npos, problem.text.find("120")) << problem.text;
        EXPECT_EQ(std::string::npos, problem.text.find("Could not establish")) << problem.text;
    }
}

TEST(PlayerMessagesTest, AFailedUpdateNamesTheFileAndSaysItIsIncomplete) {
    // The disk full row follows from these numbers: 300000000 bytes needed less 100000000 free
    // leaves 200000000, told as 200 MB, with a megabyte counted as 1000000 bytes.
    DiskFacts disk{"/games/crownfall", "/games", 300000000, 100000000};
    struct Case {
        const char* name;
        int code;
        bool cancelled;
        const char* told;
        int status;
    };
    // The cancelled flag is true in every row, so the differing texts and statuses can only come
    // from the code.
    const Case cases[] = {
        {"disk full", kResultWrite, true,
         "Not enough free disk space on /games: the disk became full while data/realm.oak was "
         "being written. Please free up at least 200 MB on /games",
         kExitDiskShort},
        {"read-only", kResultOutput, true, "data/realm.oak could not be replaced",
         kExitInstallFailure},
        {"bad file", kResultBadFile, true, "data/realm.oak arrived damaged", kExitInstallFailure},
        {"disk error", kResultSync, true, "the disk reported an error", kExitInstallFailure},
        // A failed download stops the run as a cancel does; the code tells them apart.
        {"cancelled", kResultCancelled, true, "The update was cancelled.", kExitCancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FailureCause cause;
        cause.code = c.code;
        // The path is absolute, but the expected texts say data/realm.oak: the game directory
        // given in the disk facts is cut from the front.
        cause.localPath = "/games/crownfall/data/realm.oak";
        const PlayerProblem problem = DescribeUpdateFailure(c.code, cause, c.cancelled, disk);
        EXPECT_NE(std::string::npos, problem.text.find(c.told)) << problem.text;
        // Required of every row, the player's own cancel included, since some files may already
        // have been replaced.
        EXPECT_NE(std::string::npos, problem.text.find("The update is not complete"))
            << problem.text;
        EXPECT_EQ(c.status, problem.exitStatus);
    }
}

TEST(PlayerMessagesTest, TheDiskSpaceQuestionSaysHowMuchToFreeAndWhere) {
    // Amounts are rounded up to whole megabytes, so the player is never told too little. 312000001
    // bytes become 313 MB, and the shortfall of 192000001 bytes becomes 193 MB. The 120000000 free
    // bytes are exactly 120 MB.
    const DiskFacts disk{"/games/crownfall", "/games", 312000001, 120000000};
    EXPECT_EQ(
        "Not enough free disk space on /games for this update of Crownfall: it needs 313 MB "
        "and 120 MB are free. Please free up at least 193 MB on /games, then choose Retry.",
        DiskSpaceShortMessage(disk));
}

}  // namespace
