// patcher/install/install.h: atomic install. Work files: the new version of a game file
// written beside its target under a fresh name, its CRC-32 (and SHA-256 when one is expected)
// taken as the bytes go by, proved against what the manifest says, stamped, then renamed over
// the target in one step, so that a kill at any instant leaves the target its old or its new
// version; every step is listed in a work journal, which the run flushes once. One WorkFile
// belongs to one thread; it removes its file when it goes away uninstalled. A WorkJournal is
// shared by the threads of its owner (the driver, or the launch) and locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "patcher/install/crc32.h"
#include "patcher/signing/sha256.h"
#include "platform/confine.h"
#include "platform/file.h"
#include "platform/mutex.h"

// What the installed bytes must be. Unknown parts are not checked.
struct InstallProof {
    int64_t size = -1;                  // bytes; -1: unknown
    std::optional<uint32_t> crc;        // CRC-32 of the bytes
    std::optional<std::string> sha256;  // 64 lower-case hex digits
    int64_t stampSeconds = 0;           // host last-write time set before the rename; 0: none
    // When the size is unknown: at most this many bytes (body and output); -1: no bound. For
    // files whose size nobody states (change texts, external manifests), so that a bomb ends
    // as a bad file having written at most this much.
    int64_t maxSize = -1;

    // The bytes the output may reach: the size when known, else maxSize; -1: no bound.
    int64_t Limit() const { return size >= 0 ? size : maxSize; }
};

// A proof that knows nothing of the bytes but their most.
inline InstallProof BoundedProof(int64_t maxSize) {
    InstallProof proof;
    proof.maxSize = maxSize;
    return proof;
}

enum class ProofResult {
    kMatches,
    kSizeDiffers,
    kCrcDiffers,
    kSha256Differs,
};

// "size", "CRC-32" or "SHA-256" (what differs), "" when it matches.
const char* ProofResultText(ProofResult result);

// The confinement root for a target: the working directory (the game directory) when the
// target lies inside it, else the target's own directory, so that no link is followed at the
// last step either way.
std::string ConfinementRootFor(const std::string& target);

// The work journal ("patchwork.jnl" in the game directory): the work files created and the
// targets installed since the last flush, each named relative to the game directory (the
// journal's own directory). A run killed or cut by a power loss leaves it; the next run removes
// the listed work files (all of them its own) and checks the listed targets by CRC-32 before it
// trusts their time stamps. The journal stays until a run's flush. A journal is a file anyone
// may have planted, so a line naming anything but a path below the game directory is ignored:
// a work file outside the game (a path macro's folder) is not journaled, and one a killed run
// left there stays.
constexpr char kWorkJournalName[] = "patchwork.jnl";

// What a journal line lists; the character is the line's first, on the disk.
enum class JournalRecord : char {
    kWorkFile = 'W',     // a work file, created or about to be
    kClaimedName = 'T',  // a name about to be created exclusively (removed only while empty)
    kInstalled = 'I',    // a target about to be replaced
};

// One owner's view of the journal: the driver holds one for its runs, the launch its own. All
// calls are thread-safe. Before its first line an instance makes the journal's name a file of
// its own (what an earlier journal held carried over), then holds it open up to the flush.
class WorkJournal {
  public:
    WorkJournal() = default;
    WorkJournal(const WorkJournal&) = delete;
    WorkJournal& operator=(const WorkJournal&) = delete;

    // Appends one line naming path (a program path, relative to the game directory or full);
    // a path outside the game directory gets no line.
    void Record(JournalRecord kind, const std::string& path);
    // Puts what the run wrote on the disk (one syncfs of the game's volume and of every other
    // volume a target lay on), then removes the journal. False when the flush failed.
    bool FlushRun();
    // Removes the work files a killed run left and remembers the targets it had installed since
    // its last flush, for the scan to check by CRC. Called before each scan, while no work file
    // of this owner is open. Answers the lines it ignored, each with the reason, for the log:
    // lines naming a full path (but one an older build wrote below the game directory), a drive
    // or network path, a ".." component, or a path that a link leads out of the game directory
    // (the first 32, then how many more).
    std::vector<std::string> Recover();
    // True when path (a program path) is among those Recover answered.
    bool NeedsCrcCheck(const std::string& path) const;

  private:
    // Makes the journal a file of this owner's.
    void OwnJournal() REQUIRES(mutex_);
    // Whether the journal held open is still the file its name stands for.
    bool HeldJournalCurrent() const REQUIRES(mutex_);

    mutable platform::Mutex mutex_;
    std::set<std::string> recoveredTargets_ GUARDED_BY(mutex_);  // keys of targets to check by CRC
    std::set<std::string> volumes_ GUARDED_BY(mutex_);  // directories of targets outside the game
    // The work files this owner journaled, as full paths; compared by key only when a journal
    // is recovered, so that a line costs no walk of its path.
    std::vector<std::string> ownWork_ GUARDED_BY(mutex_);
    bool pending_ GUARDED_BY(mutex_) = false;  // a journal exists: this owner wrote or found one
    bool owned_ GUARDED_BY(mutex_) = false;  // the journal's name stands for a file this owner made
    // The journal held open for appending from the first line to the flush, and which file it is.
    platform::File file_ GUARDED_BY(mutex_);
    platform::FileIdentity identity_ GUARDED_BY(mutex_);
};

class WorkFile {
  public:
    // At most limit bytes are taken; the write that would pass it fails (LimitPassed()). The
    // SHA-256 (a fifth of the CRC-32's speed) is taken only with hashSha256. The work file and
    // its install are listed in journal, which must outlive it.
    explicit WorkFile(WorkJournal& journal, uint64_t limit = UINT64_MAX, bool hashSha256 = false)
        : journal_(journal), limit_(limit), hashSha256_(hashSha256) {}
    ~WorkFile() { Discard(); }
    WorkFile(const WorkFile&) = delete;
    WorkFile& operator=(const WorkFile&) = delete;

    // Creates "<target>.new" (or ".new1" ... ".new99" when that name is taken): never an
    // existing file. The name is journaled first, so that a later run may remove it.
    bool Create(const std::string& target);
    // False when the write failed or would pass the limit.
    bool Write(const void* data, size_t length);
    // Flushes and closes; false when buffered bytes could not be written. With sync the data
    // goes to the disk first (fsync).
    bool Close(bool sync = false);
    // After Close: the bytes against proof.
    ProofResult Check(const InstallProof& proof);
    // Stamps the work file with stampSeconds (when not 0) and renames it over the target
    // (a copy where the rename cannot be used, e.g. across volumes). The target is recorded as
    // written since the last flush. Right before the rename the work file's name must still
    // stand for the file written here (another program may have replaced it): else nothing is
    // renamed, the target keeps its old version and Replaced() is true.
    bool Install(int64_t stampSeconds);
    // Removes the work file unless installed.
    void Discard();
    // Closes and gives up the work file: the caller now owns it (still in the journal).
    void Release();

    bool LimitPassed() const { return limitPassed_; }
    bool Replaced() const { return replaced_; }
    uint64_t Size() const { return size_; }
    uint32_t Crc() const { return crc_.Value(); }
    const std::string& Path() const { return path_; }
    const std::string& Target() const { return target_; }

  private:
    WorkJournal& journal_;
    uint64_t limit_;
    bool hashSha256_;
    std::string root_;
    std::string target_;
    std::string path_;  // empty when no work file is on disk
    // The directory of the target and the work file, from Create to the end of the work file;
    // their names in it.
    platform::DirectoryInside directory_;
    std::string targetName_;
    std::string workName_;
    platform::File file_;
    platform::FileIdentity written_;  // the file Create made, which Install renames
    Crc32 crc_;
    Sha256 sha256_;
    uint64_t size_ = 0;
    bool limitPassed_ = false;
    bool replaced_ = false;
};

// Creates the first free name "<directory>\spatchfile_<n><extension>" for n from 0 to 29 (an
// existing file is never opened, emptied or followed), or "spatchfile_<n><extension>" in the
// current directory when directory is null or does not exist, listing it in journal. When no
// name can be created, answers the last one tried.
std::string MakeTempFileName(WorkJournal& journal, const char* extension, const char* directory);

// Installs a copy of source (bytes, permissions and time stamp, as platform::CopyFile makes it)
// over target the same way: copied beside it under a free name, flushed to the disk, renamed
// over it, each step listed in journal; renamed only while the free name still stands for the
// file claimed. False, with no work file of its own left, when any step fails.
bool InstallCopyOf(WorkJournal& journal, const char* source, const std::string& target);
