// The hand-over to the game: staged files swapped into place, then the game started with the
// player's command line. Runs on the dialog thread after the front end has ended, when no engine
// thread is left (RecordStagedDigests: after a scan, while the engine is idle). Works on names
// relative to the working directory, the patcher's directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

class Patcher;
class WorkJournal;

// The names this module derives from the running patcher's file name.
struct LaunchNames {
    std::string patcher;     // the running file, e.g. _rownfall.exe
    std::string canonical;   // Crownfall.exe
    std::string game;        // Crownfall.ree
    std::string stagedGame;  // _rownfall.ree
    std::string gameBackup;  // Crownfall.old
};
LaunchNames MakeLaunchNames(const char* patcherFileName);

// The longest game command line, in characters, that is started.
constexpr size_t kGameCommandLineLimit = 259;

// Swaps and starts the game. Returns only when the game cannot be started (a staged game
// executable that does not match its SHA-256 included); ends the process with code 0 when it
// was, or when the staged game executable could not be copied in 100 attempts.
void LaunchGame();
// True once LaunchGame found the game executable and could not start it (the player was told);
// the program then ends with kExitGameNotStarted.
bool GameStartFailed();
constexpr int kExitGameNotStarted = 10;
// "granny2.new" over "granny2.dll" when their times differ; the previous library stays as
// "granny2.old" unless removeBackup. Before that its bytes must match the SHA-256 recorded for
// it, as the staged game executable's must (below); a refused library is deleted, the player is
// told, and the answer is false: the game must not be started. So it is when the swap failed or
// could not be flushed to the disk (the player is told; the staged library or the journal stays
// for the next start). The swaps list their steps in
// journal (LaunchGame's); without one they use one of their own.
bool SwapLibrary(WorkJournal& journal, bool removeBackup, bool digestRequired);
bool SwapLibrary(bool removeBackup, bool digestRequired);

// Every swap writes the staged file's copy beside its target, stamped with the staged file's
// time and on the disk, and renames it over the target: a kill at any instant leaves the target
// its old or its new version, and the next start, finding the times still different, does the
// swap again.

// The staged game executable over the game executable when the times differ (or the game is
// missing). Before that its bytes must match the SHA-256 recorded for it (RecordStagedDigests);
// with digestRequired (a build that verifies releases) a file without a recorded SHA-256 is
// refused too. A refused file is deleted, so that the next start checks for updates and fetches
// it again, and the player is told; the answer is then false and the game must not be started.
bool SwapGameExecutable(WorkJournal& journal, const LaunchNames& names, bool digestRequired);
bool SwapGameExecutable(const LaunchNames& names, bool digestRequired);

// The file beside the patcher that keeps, from the last manifest scanned, the SHA-256 of the
// staged game executable and of the staged library: lines of "<64 hex digits>  <name>", as
// sha256sum writes them.
constexpr char kStagedDigestsName[] = "staged.sha256";
// After a scan: keeps the SHA-256s that the held manifest gives for the staged game executable
// and the staged library (Files at the product's top level) for the launch of a later process; a
// manifest that gives none removes the record.
void RecordStagedDigests(Patcher& patcher);
struct StagedDigest {
    std::string name;
    std::string digest;  // hex; empty: no record for the name
};
// Writes the records through a new file beside the patcher, flushed and renamed (none at all:
// the file goes). False when it could not be written.
bool WriteStagedDigests(const std::vector<StagedDigest>& digests);
// The recorded SHA-256 (hex) of a staged name, or absent.
std::optional<std::string> ReadStagedDigest(const std::string& stagedName);

// The command line of the game: directory (with its trailing separator), game name, one blank,
// the lowered arguments. Empty when it would not fit the limit.
std::string GameCommandLine(const char* directory, const char* game, const char* arguments);
