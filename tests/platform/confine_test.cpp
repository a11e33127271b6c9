/*
 * Checks the platform calls that keep file access below a root directory: the text check of a
 * relative path, the resolving of a path to its place on disk, and the calls that open, copy,
 * rename, stamp and delete. The fixture builds two sibling trees, game and outside, with links
 * from one to the other, and a derived fixture adds a second name and a FIFO. Tests pass paths in
 * the program's spelling, then look at the host files and at platform::LastError straight after a
 * failure. Fault rules outlive a call, so the fixture resets them around its tests.
 */
#include "platform/confine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <utility>

#include "platform/error.h"
#include "platform/fault.h"
#include "tests/support/fifo_guard.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::PathProblem;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(ConfineTest, RelativePathsFromOutsideInputAreCheckedAsText) {
    // Separators are unified to backslashes, and "." and empty parts are dropped: "maps/./a//b\"
    // becomes "maps\a\b". Only a part that is exactly ".." counts as a parent, so "a..b" and "..."
    // are ordinary names. A drive is looked for past the first part too, as ".\C:\x" shows.
    struct Case {
        const char* path;
        PathProblem problem;
        // Null where the path is refused, which means the output string must keep what it held
        // before.
        const char* normalized;
    } cases[] = {
        {"maps\\a.dat", PathProblem::None, "maps\\a.dat"},
        {"maps/./a//b\\", PathProblem::None, "maps\\a\\b"},
        {"a..b\\...", PathProblem::None, "a..b\\..."},
        {"..\\..\\x", PathProblem::Parent, nullptr},
        {"../../x", PathProblem::Parent, nullptr},
        {"a\\..\\b", PathProblem::Parent, nullptr},
        {"a/..", PathProblem::Parent, nullptr},
        {"\\x", PathProblem::Absolute, nullptr},
        {"/etc/passwd", PathProblem::Absolute, nullptr},
        {"C:\\x", PathProblem::Drive, nullptr},
        {"c:x", PathProblem::Drive, nullptr},
        {".\\C:\\x", PathProblem::Drive, nullptr},
        {"C:", PathProblem::Drive, nullptr},
        {"\\\\server\\share\\x", PathProblem::Unc, nullptr},
        {"//server/share", PathProblem::Unc, nullptr},
        {"\\\\?\\C:\\x", PathProblem::Unc, nullptr},
        {"", PathProblem::Empty, nullptr},
        {".\\", PathProblem::Empty, nullptr},
    };
    for (const Case& c : cases) {
        // A marker no case produces, so a refused path that still wrote to the output is noticed.
        std::string normalized = "unchanged";
        EXPECT_EQ(c.problem, platform::CheckRelativePath(c.path, &normalized)) << c.path;
        EXPECT_EQ(c.normalized ? c.normalized : "unchanged", normalized) << c.path;
    }
}

// A game directory with a file, a sub-directory, links that lead outside and one that stays in.
class ConfineFixture : public ::testing::Test {
  protected:
    // The files come first because the links need the game directory to exist. Of the three links,
    // "out" and "secret.txt" lead outside, while "inner" leads back to game/sub; resolving accepts
    // that last one and writing refuses it.
    void SetUp() override {
        WriteFile(game("sub/Old.txt"), "old");
        WriteFile(outside("secret.txt"), "secret");
        ASSERT_EQ(0, symlink(outside("").c_str(), game("out").c_str()));
        ASSERT_EQ(0, symlink(outside("secret.txt").c_str(), game("secret.txt").c_str()));
        ASSERT_EQ(0, symlink(game("sub").c_str(), game("inner").c_str()));
        platform::fault::Reset();
    }
    // A rule armed by one test would otherwise still be waiting when the next one makes a matching
    // call.
    void TearDown() override { platform::fault::Reset(); }

    std::string game(const std::string& relative) const { return dir_ / ("game/" + relative); }
    std::string outside(const std::string& relative) const {
        return dir_ / ("outside/" + relative);
    }
    // The pointer belongs to root_, which is assigned again on each call, so it must not be kept
    // across another call of root().
    const char* root() {
        root_ = dir_ / "game";
        return root_.c_str();
    }
    // "x" is the name that the escaping paths in these tests would create, so its absence shows
    // that no call got through.
    void ExpectOutsideUntouched() {
        EXPECT_EQ("secret", ReadFile(outside("secret.txt")));
        EXPECT_FALSE(Exists(outside("x")));
    }

    TempDir dir_;
    // Keeps the text alive behind the pointer that root() returns.
    std::string root_;
};

// Resolving asks only where a path ends up, so links are followed: "inner\Old.txt" is inside as
// game/sub/Old.txt, while "out\x" is not. The last name need not exist, as with "sub\new.txt", and
// existing names come back in the spelling found on disk, so "SUB\old.TXT" gives "sub/Old.txt".
TEST_F(ConfineFixture, ResolvedPathsMustStayInsideTheRoot) {
    struct Case {
        std::string path;
        bool inside;
        std::string host;
    } cases[] = {
        {"sub\\new.txt", true, game("sub/new.txt")},
        {"SUB\\old.TXT", true, game("sub/Old.txt")},
        {"inner\\Old.txt", true, game("sub/Old.txt")},
        {game("sub/x"), true, game("sub/x")},
        {"out\\x", false, ""},
        {"secret.txt", false, ""},
        {"..\\outside\\x", false, ""},
        {"sub\\..\\..\\outside\\x", false, ""},
        {"new\\..\\..\\x", false, ""},
        {outside("x"), false, ""},
    };
    for (const Case& c : cases) {
        std::string host;
        EXPECT_EQ(c.inside, platform::ResolveInsideRoot(root(), c.path.c_str(), &host)) << c.path;
        if (c.inside) {
            // The resolved path has its links expanded, and the temporary directory may itself be
            // reached through one. Only that prefix of the expected path is swapped for its real
            // form; the part from "/game" on is compared as written.
            char real[PATH_MAX];
            ASSERT_TRUE(realpath(dir_.path().c_str(), real));
            std::string expected = c.host;
            expected.replace(0, dir_.path().size(), real);
            EXPECT_EQ(expected, host) << c.path;
        } else {
            // Text that climbs out, a link that leads out and a full path elsewhere all give the
            // same error here, unlike the ELOOP that the writing calls report for links.
            EXPECT_EQ(EPERM, platform::LastError()) << c.path;
        }
    }
}

// A full path whose root differs from the game's only in letter case names another directory
// where one of that spelling exists beside the game (the file system tells case apart), and the
// game itself where none does.
TEST_F(ConfineFixture, ARootDifferingOnlyInLetterCaseIsInsideOnlyWhenItIsTheGame) {
    // This has to run before GAME is created: with only game on disk, the lookup without regard to
    // case finds the game. The same text turns into an outside path once the next line has made
    // the other directory.
    EXPECT_TRUE(platform::ResolveInsideRoot(root(), (dir_ / "GAME/sub/x").c_str()));
    WriteFile(dir_ / "GAME/sub/x", "beside the game");
    std::string host;
    EXPECT_FALSE(platform::ResolveInsideRoot(root(), (dir_ / "GAME/sub/x").c_str(), &host));
    EXPECT_EQ(EPERM, platform::LastError());
    // The confined calls take such a path as one below the game: they never write the other.
    platform::File file;
    // Opening may succeed or fail here; the test only demands that the file in GAME keeps its
    // content, which is checked after the close.
    if (platform::OpenFileInside(&file, root(), (dir_ / "GAME/sub/x").c_str(), "wb")) {
        file.Close();
    }
    EXPECT_EQ("beside the game", ReadFile(dir_ / "GAME/sub/x"));
    // A spelling that is neither: whichever directory it is found as, the answer says where.
    host.clear();
    // With both game and GAME present, "Game" may be matched to either one, so no fixed verdict is
    // expected. The verdict must agree with the reported path, and host is emptied first so that
    // text from an earlier call cannot decide the comparison.
    const bool inside = platform::ResolveInsideRoot(root(), (dir_ / "Game/sub/x").c_str(), &host);
    EXPECT_EQ(inside, host.find("/game/") != std::string::npos) << host;
}

TEST_F(ConfineFixture, OpenForWritingFindsNamesInAnyCaseAndCreatesNewOnes) {
    platform::File file;
    // The existing Old.txt is emptied and rewritten under its own spelling, which is why the
    // content is then read through "sub/Old.txt".
    ASSERT_TRUE(platform::OpenFileInside(&file, root(), "SUB\\old.txt", "wb"));
    EXPECT_EQ(3u, file.Write("new", 3));
    ASSERT_TRUE(file.Close());
    EXPECT_EQ("new", ReadFile(game("sub/Old.txt")));

    // A full path with mixed separators is accepted as well. The directory "Sub" is matched to
    // sub, and since no file of that name exists, Made.bin is created in the spelling given.
    ASSERT_TRUE(
        platform::OpenFileInside(&file, root(), (game("Sub") + "\\Made.bin").c_str(), "wb"));
    ASSERT_TRUE(file.Close());
    EXPECT_TRUE(Exists(game("sub/Made.bin")));
    // Appending has to find Made.bin under the other letter case. The file was left empty above,
    // so the content is exactly "ab" afterwards; a second file made.bin would leave Made.bin
    // empty.
    ASSERT_TRUE(platform::OpenFileInside(&file, root(), "sub\\made.bin", "ab"));
    EXPECT_EQ(2u, file.Write("ab", 2));
    ASSERT_TRUE(file.Close());
    EXPECT_EQ("ab", ReadFile(game("sub/Made.bin")));
}

// A directory reached once stays the one worked in: a link put on the way afterwards, where the
// directory was, leads nowhere.
TEST_F(ConfineFixture, ADirectoryReachedOnceIsTheOneWorkedIn) {
    platform::DirectoryInside directory;
    std::string leaf;
    // The leaf is handed back as the caller spelled it, "old.txt", not as the disk has it; the
    // later calls on the directory do their own matching of letter case.
    ASSERT_TRUE(directory.OpenParentOf(root(), "SUB\\old.txt", &leaf));
    EXPECT_EQ("old.txt", leaf);
    EXPECT_TRUE(directory.Contains("OLD.TXT"));
    EXPECT_FALSE(directory.Contains("old.txt.new"));
    // From here on the path game/sub leads outside, while the directory that was opened is now
    // called moved. The results below are therefore looked for in moved, and their absence is
    // checked in outside.
    ASSERT_EQ(0, rename(game("sub").c_str(), game("moved").c_str()));
    ASSERT_EQ(0, symlink(outside("").c_str(), game("sub").c_str()));

    platform::File file;
    ASSERT_TRUE(directory.CreateFile(&file, "old.txt.new"));
    EXPECT_EQ(3u, file.Write("new", 3));
    ASSERT_TRUE(file.Close());
    // CreateFile makes new files only, so a second call for the same name fails instead of
    // emptying the first file.
    EXPECT_FALSE(directory.CreateFile(&file, "old.txt.new"));
    EXPECT_EQ(EEXIST, platform::LastError());
    // The time is set under the temporary name, before the rename, so the finished file appears
    // under its final name already stamped; the stat below reads the stamp there.
    ASSERT_TRUE(directory.SetLastWriteTime("old.txt.new", 1000000000));
    // The target is matched to the existing Old.txt and replaced under that spelling, so no second
    // entry OLD.txt appears beside it.
    ASSERT_TRUE(directory.Rename("old.txt.new", "OLD.txt"));
    EXPECT_EQ("new", ReadFile(game("moved/Old.txt")));
    struct stat status {};
    ASSERT_EQ(0, stat(game("moved/Old.txt").c_str(), &status));
    EXPECT_EQ(1000000000, status.st_mtime);
    ASSERT_TRUE(directory.Delete("old.TXT"));
    EXPECT_FALSE(Exists(game("moved/Old.txt")));
    ExpectOutsideUntouched();
    EXPECT_FALSE(Exists(outside("old.txt.new")));

    // The same object is asked for another path, and a link on the way there is refused even
    // though it was used successfully before.
    EXPECT_FALSE(directory.OpenParentOf(root(), "out\\x", &leaf));
    EXPECT_EQ(ELOOP, platform::LastError());
}

// The expected error tells the reasons apart: ELOOP for a link anywhere on the way, EPERM for a
// path that leaves the root by its text, ENOENT for a missing directory and EISDIR when the name
// is a directory.
TEST_F(ConfineFixture, NoWriteFollowsALinkOrLeavesTheRoot) {
    struct Case {
        std::string path;
        int error;
    } cases[] = {
        {"secret.txt", ELOOP},        // the file itself is a link
        {"out\\x", ELOOP},            // a directory on the way is a link
        {"inner\\Old.txt", ELOOP},    // even one that stays inside
        {"..\\outside\\x", EPERM},    // text check
        {outside("x"), EPERM},        // a full path elsewhere
        {"sub\\nothing\\x", ENOENT},  // the directory must exist
        {"sub", EISDIR},
    };
    for (const Case& c : cases) {
        platform::File file;
        EXPECT_FALSE(platform::OpenFileInside(&file, root(), c.path.c_str(), "wb")) << c.path;
        EXPECT_EQ(c.error, platform::LastError()) << c.path;
        // A refused open must not leave the object holding a file.
        EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_FALSE(platform::EnsureDirectoryInside(root(), "out\\x\\y"));
    EXPECT_EQ(ELOOP, platform::LastError());
    // The source is an ordinary file and the target is the link, so a copy that followed it would
    // overwrite the secret outside.
    EXPECT_FALSE(
        platform::CopyFileInside(root(), game("sub/Old.txt").c_str(), "secret.txt", false));
    EXPECT_EQ(ELOOP, platform::LastError());
    EXPECT_FALSE(platform::SetFileLastWriteTimeInside(root(), "secret.txt", 1000));
    EXPECT_EQ(ELOOP, platform::LastError());
    // Here the link is the source: a new name made from it would bring the outside file into the
    // game, so delta.hld must not exist afterwards.
    EXPECT_FALSE(platform::LinkFileInside(root(), "secret.txt", "delta.hld"));
    EXPECT_EQ(ELOOP, platform::LastError());
    EXPECT_FALSE(Exists(game("delta.hld")));
    // The link is a directory on the way to the source. A rename that followed it would move the
    // secret into the game, which is why both ends are checked.
    EXPECT_FALSE(platform::RenameFileInside(root(), "out\\secret.txt", "sub\\taken.txt"));
    ExpectOutsideUntouched();
    EXPECT_FALSE(Exists(game("sub/taken.txt")));
}

TEST_F(ConfineFixture, RenameAndDeleteActOnALinkItselfNeverItsTarget) {
    // The rename replaces the entry game/secret.txt itself, so that name now holds "old" as a file
    // of its own, and the file the link pointed to keeps "secret".
    ASSERT_TRUE(platform::RenameFileInside(root(), "sub\\old.txt", "secret.txt"));
    EXPECT_EQ("old", ReadFile(game("secret.txt")));
    EXPECT_FALSE(Exists(game("sub/Old.txt")));

    // "out" is a link to a directory; only the link goes, and the directory behind it keeps its
    // files.
    ASSERT_TRUE(platform::DeleteFileInside(root(), "out"));
    EXPECT_TRUE(Exists(outside("secret.txt")));
    ExpectOutsideUntouched();
}

TEST_F(ConfineFixture, DirectoriesAreCreatedLevelByLevelInTheCaseFound) {
    // "Sub" is matched to the existing sub, so only a, b and c are new; the stat with the
    // lower-case path would fail if a second directory Sub had been made.
    ASSERT_TRUE(platform::EnsureDirectoryInside(root(), "Sub\\a\\b\\c"));
    struct stat status;
    ASSERT_EQ(0, stat(game("sub/a/b/c").c_str(), &status));
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // Directories that already exist count as success, also when they are spelled in another case.
    EXPECT_TRUE(platform::EnsureDirectoryInside(root(), "sub\\A\\b"));
    // A copy is needed because the root is passed twice, and a second root() in the same call
    // could invalidate the pointer from the first. The root itself is accepted as a directory to
    // ensure.
    const std::string itself = root();
    EXPECT_TRUE(platform::EnsureDirectoryInside(itself.c_str(), itself.c_str()));
}

TEST_F(ConfineFixture, CopiesAndStampsStayInside) {
    ASSERT_TRUE(platform::LinkFileInside(root(), "SUB\\old.txt", "delta.hld"));
    EXPECT_EQ("old", ReadFile(game("delta.hld")));
    // Only the target of a copy is confined: the source is read and may lie outside the root.
    ASSERT_TRUE(
        platform::CopyFileInside(root(), outside("secret.txt").c_str(), "sub\\copy.txt", false));
    EXPECT_EQ("secret", ReadFile(game("sub/copy.txt")));
    // The last argument makes an existing target an error, so the copy from the call above stays
    // and EEXIST is reported.
    EXPECT_FALSE(
        platform::CopyFileInside(root(), outside("secret.txt").c_str(), "sub\\copy.txt", true));
    EXPECT_EQ(EEXIST, platform::LastError());
    ASSERT_TRUE(platform::SetFileLastWriteTimeInside(root(), "sub\\COPY.txt", 1000000000));
    struct stat status;
    ASSERT_EQ(0, stat(game("sub/copy.txt").c_str(), &status));
    EXPECT_EQ(1000000000, status.st_mtim.tv_sec);
}

// Tests run as root, so locked and full-disk cases come from the fault seam.
TEST_F(ConfineFixture, TheFaultSeamReachesTheConfinedCalls) {
    // The rule is armed as "old.txt" and the file is opened as "Old.txt", so rules match without
    // regard to case on the confined calls too.
    platform::fault::Arm(platform::fault::Operation::OpenWrite, game("sub/old.txt"));
    platform::File file;
    EXPECT_FALSE(platform::OpenFileInside(&file, root(), "sub\\Old.txt", "r+b"));
    EXPECT_EQ(EACCES, platform::LastError());

    // Two bytes are allowed: the write of four stores "ab", returns 2 and reports ENOSPC.
    platform::fault::ArmDiskFull(game("sub/full.bin"), 2);
    ASSERT_TRUE(platform::OpenFileInside(&file, root(), "sub\\full.bin", "wb"));
    EXPECT_EQ(2u, file.Write("abcd", 4));
    EXPECT_EQ(ENOSPC, platform::LastError());
    file.Close();

    // Each operation is paired with a call it has to stop. LinkFileInside has no operation of its
    // own and is stopped by Copy.
    const std::pair<platform::fault::Operation, std::function<bool()>> calls[] = {
        {platform::fault::Operation::Rename,
         [&] { return platform::RenameFileInside(root(), "sub\\old.txt", "sub\\new.txt"); }},
        {platform::fault::Operation::Copy,
         [&] { return platform::LinkFileInside(root(), "sub\\old.txt", "sub\\l.txt"); }},
        {platform::fault::Operation::Delete,
         [&] { return platform::DeleteFileInside(root(), "sub\\old.txt"); }},
        {platform::fault::Operation::Copy,
         [&] {
             return platform::CopyFileInside(root(), game("sub/Old.txt").c_str(), "sub\\c.txt",
                                             false);
         }},
        {platform::fault::Operation::SetTime,
         [&] { return platform::SetFileLastWriteTimeInside(root(), "sub\\old.txt", 5); }},
    };
    for (const auto& [operation, call] : calls) {
        // A rule armed without a count fails one call, so it is armed afresh for every entry and
        // none is left for the next.
        platform::fault::Arm(operation, "");
        EXPECT_FALSE(call());
        EXPECT_EQ(EACCES, platform::LastError());
    }
    // The file still has its name and content, so the failed rename and delete were stopped before
    // they acted.
    EXPECT_EQ("old", ReadFile(game("sub/Old.txt")));
}

// What a file outside the game is: a write, stamp or mode change through a planted name shows.
struct Outside {
    std::string content;
    mode_t mode = 0;
    int64_t lastWrite = 0;
    // Compares content, mode and time together, so one EXPECT_EQ covers every kind of change.
    bool operator==(const Outside&) const = default;
};

// The mask keeps the permission bits and drops the file type, so a file set to 0444 gives exactly
// 0444. The status starts zeroed, so a failed stat yields mode 0 and time 0 instead of stray
// values.
Outside Snapshot(const std::string& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return {ReadFile(path), status.st_mode & 07777, status.st_mtim.tv_sec};
}

// The error a call that may meet the FIFO left on its thread, 0 when it succeeded.
int ErrorWithoutBlocking(const std::string& fifo, const std::function<bool()>& call) {
    // The error is read inside the same callable as the call, so both happen on whichever thread
    // the helper runs it.
    return testing_support::WithoutBlocking<int>(
        fifo, [&] { return call() ? 0 : platform::LastError(); });
}

// Names planted in the game directory as a second name of a file outside ("part.bin"), as a
// FIFO ("pipe") and as a symbolic link ("secret.txt"): nothing that changes a file goes through
// them, and nothing blocks on the FIFO.
class PlantedNamesTest : public ConfineFixture {
  protected:
    void SetUp() override {
        // The base must run first, as it creates the directories and the secret.txt that are used
        // and recorded below.
        ConfineFixture::SetUp();
        WriteFile(outside("kept.bin"), "kept");
        // Read-only mode and an old, fixed time make a change visible: making the file writable
        // alters 0444, and a stamp of 5 differs from 1000000. Both names share one file, so what
        // is done through part.bin shows in kept.bin.
        ASSERT_EQ(0, chmod(outside("kept.bin").c_str(), 0444));
        testing_support::SetModificationTime(outside("kept.bin"), 1000000);
        ASSERT_EQ(0, link(outside("kept.bin").c_str(), game("part.bin").c_str()));
        ASSERT_EQ(0, mkfifo(game("pipe").c_str(), 0666));
        // The snapshots are taken last, after the mode and time have been set, or the comparison
        // would report the set-up itself.
        before_ = Snapshot(outside("kept.bin"));
        linkedBefore_ = Snapshot(outside("secret.txt"));
    }
    void ExpectNothingOutsideChanged() {
        EXPECT_EQ(before_, Snapshot(outside("kept.bin")));
        EXPECT_EQ(linkedBefore_, Snapshot(outside("secret.txt")));
        ExpectOutsideUntouched();
    }

    Outside before_;
    Outside linkedBefore_;
};

TEST_F(PlantedNamesTest, ASecondNameIsReadButNeverWrittenStampedOrMadeWritable) {
    // All of these modes can write, and "wb" and "w+b" would empty the file on opening. The
    // refusal therefore has to come before any truncation, which the comparison of content below
    // confirms.
    for (const char* mode : {"wb", "w+b", "ab", "a+", "r+b"}) {
        platform::File file;
        EXPECT_FALSE(platform::OpenFileInside(&file, root(), "PART.bin", mode)) << mode;
        EXPECT_EQ(EMLINK, platform::LastError()) << mode;
    }
    EXPECT_FALSE(platform::CopyFileInside(root(), game("sub/Old.txt").c_str(), "part.bin", false));
    EXPECT_EQ(EMLINK, platform::LastError());
    EXPECT_FALSE(platform::SetFileLastWriteTimeInside(root(), "part.bin", 5));
    EXPECT_EQ(EMLINK, platform::LastError());
    EXPECT_FALSE(platform::SetFileAttributesNormalInside(root(), "part.bin"));
    EXPECT_EQ(EMLINK, platform::LastError());
    // The calls that take a plain host path follow the same rule as the confined ones.
    EXPECT_FALSE(platform::SetFileLastWriteTime(game("part.bin").c_str(), 5));
    EXPECT_EQ(EMLINK, platform::LastError());
    EXPECT_FALSE(platform::SetFileAttributesNormal(game("part.bin").c_str()));
    EXPECT_FALSE(platform::SetFileReadOnly(game("part.bin").c_str()));
    ExpectNothingOutsideChanged();
    EXPECT_TRUE(Exists(game("part.bin")));

    // Reading changes nothing: a delta's reference is such a second name.
    platform::File file;
    ASSERT_TRUE(platform::OpenFileInside(&file, root(), "part.bin", "rb"));
    // Zeroed and longer than the four bytes read, so the buffer ends in a null and can be compared
    // as a string.
    char bytes[8] = {};
    EXPECT_EQ(4u, file.Read(bytes, sizeof bytes));
    EXPECT_EQ(std::string("kept"), bytes);
}

TEST_F(PlantedNamesTest, ALinkIsNeverStampedOrMadeWritable) {
    // The target of the link gets a mode and a time that the calls below would change. The
    // snapshot from SetUp no longer fits after that and is taken again.
    ASSERT_EQ(0, chmod(outside("secret.txt").c_str(), 0444));
    testing_support::SetModificationTime(outside("secret.txt"), 2000000);
    linkedBefore_ = Snapshot(outside("secret.txt"));
    const std::function<bool()> calls[] = {
        [&] { return platform::SetFileLastWriteTimeInside(root(), "secret.txt", 5); },
        [&] { return platform::SetFileAttributesNormalInside(root(), "Secret.TXT"); },
        [&] { return platform::SetFileLastWriteTime(game("secret.txt").c_str(), 5); },
        [&] { return platform::SetFileAttributesNormal(game("secret.txt").c_str()); },
        [&] { return platform::SetFileReadOnly(game("secret.txt").c_str()); },
    };
    for (const auto& call : calls) {
        EXPECT_FALSE(call());
        EXPECT_EQ(ELOOP, platform::LastError());
    }
    ExpectNothingOutsideChanged();
}

// Opening a FIFO normally waits for the other end, so a plain open could hang the test. Every use
// of it as a file must return ENXIO at once, for reading as well as writing, and through
// File::Open as well as the confined calls.
TEST_F(PlantedNamesTest, AFifoIsRefusedWithoutBlocking) {
    const std::string pipe = game("pipe");
    for (const char* mode : {"rb", "wb", "ab", "r+b"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(ENXIO, ErrorWithoutBlocking(pipe, [&] {
                      platform::File file;
                      return platform::OpenFileInside(&file, root(), "PIPE", mode);
                  }));
        EXPECT_EQ(ENXIO, ErrorWithoutBlocking(pipe, [&] {
                      platform::File file;
                      return file.Open(pipe.c_str(), mode);
                  }));
    }
    // With the FIFO as the source, the failure must come before the target is created, so no empty
    // copy.bin is left behind.
    EXPECT_EQ(ENXIO, ErrorWithoutBlocking(pipe, [&] {
                  return platform::CopyFileInside(root(), pipe.c_str(), "sub\\copy.bin", false);
              }));
    EXPECT_FALSE(Exists(game("sub/copy.bin")));
    EXPECT_EQ(ENXIO, ErrorWithoutBlocking(pipe, [&] {
                  return platform::CopyFileInside(root(), game("sub/Old.txt").c_str(), "pipe",
                                                  false);
              }));
    EXPECT_EQ(ENXIO, ErrorWithoutBlocking(pipe, [&] {
                  return platform::SetFileLastWriteTimeInside(root(), "pipe", 5);
              }));
    EXPECT_EQ(ENXIO, ErrorWithoutBlocking(
                         pipe, [&] { return platform::SetFileLastWriteTime(pipe.c_str(), 5); }));
    // Replaced by a rename, as the engine replaces a name of its own.
    ASSERT_TRUE(platform::RenameFileInside(root(), "sub\\Old.txt", "pipe"));
    // The rename swapped the directory entry without opening the FIFO, so the name is now an
    // ordinary file and can be read without waiting.
    EXPECT_EQ("old", ReadFile(game("pipe")));
}

}  // namespace
