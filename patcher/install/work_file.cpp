#include "patcher/install/install.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

#include "platform/confine.h"
#include "platform/error.h"
#include "platform/path.h"

namespace {

constexpr int kMaxWorkNames = 100;
constexpr int kTempNameCount = 30;
constexpr size_t kTempNameLength = 511;

std::string DirectoryOf(const std::string& path) {
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// The form paths are compared in: full host path, letter case ignored.
std::string ComparableKey(const std::string& path) {
    const std::string full = platform::IsAbsolutePath(path.c_str())
                                 ? path
                                 : platform::GetCurrentDirectory() + "\\" + path;
    std::string key = platform::ResolvePath(full);
    for (char& c : key) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return key;
}

// The most of a journal left behind that is carried over: far more than any run writes.
constexpr size_t kMaxCarriedJournal = 16 << 20;
// The most ignored journal lines answered one by one: a planted journal may hold millions.
constexpr size_t kMaxIgnoredReported = 32;

}  // namespace

const char* ProofResultText(ProofResult result) {
    switch (result) {
        case ProofResult::kMatches:
            return "";
        case ProofResult::kSizeDiffers:
            return "size";
        case ProofResult::kCrcDiffers:
            return "CRC-32";
        case ProofResult::kSha256Differs:
            return "SHA-256";
    }
    return "";
}

// Whether a full path names a place below the working directory as written, wherever links
// on the way lead: such a path is walked from the game directory, so that a link planted there
// is refused rather than followed.
static bool WrittenInsideGame(const std::string& target) {
    const std::string game = platform::ToHostPath(platform::GetCurrentDirectory()) + "/";
    const std::string host = platform::ToHostPath(target);
    return host.size() > game.size() && strncasecmp(host.c_str(), game.c_str(), game.size()) == 0;
}

// The name a journal line gives path: relative to the game directory, the journal's own
// directory, so that no line of a journal needs to be trusted beyond it. False for a path
// outside the game directory.
static bool JournalName(const std::string& path, std::string* relative) {
    std::string below = path;
    if (platform::IsAbsolutePath(path.c_str())) {
        if (!WrittenInsideGame(path)) {
            return false;
        }
        below = platform::ToHostPath(path).substr(
            platform::ToHostPath(platform::GetCurrentDirectory()).size() + 1);
    }
    return platform::CheckRelativePath(below, relative) == platform::PathProblem::None;
}

// A journal line's path as a path below the game directory, or why the line is ignored. A full
// path (as older builds wrote them) is taken only when it starts with the game directory exactly.
static const char* ReadJournalName(const std::string& named, std::string* relative) {
    std::string below = named;
    const platform::PathProblem form = platform::CheckRelativePath(named);
    if (form == platform::PathProblem::Absolute) {
        const std::string game = platform::ToHostPath(platform::GetCurrentDirectory()) + "/";
        const std::string host = platform::ToHostPath(named);
        if (host.compare(0, game.size(), game) != 0) {
            return "a path outside the game directory";
        }
        below = host.substr(game.size());
    }
    const platform::PathProblem problem = platform::CheckRelativePath(below, relative);
    if (problem != platform::PathProblem::None) {
        return platform::DescribePathProblem(problem);
    }
    if (!platform::ResolveInsideRoot("", relative->c_str())) {
        return "a link leads it out of the game directory";
    }
    return nullptr;
}

std::string ConfinementRootFor(const std::string& target) {
    if (!platform::IsAbsolutePath(target.c_str()) || WrittenInsideGame(target) ||
        platform::ResolveInsideRoot("", target.c_str())) {
        return "";
    }
    return DirectoryOf(target);
}

bool WorkFile::Create(const std::string& target) {
    Discard();
    target_ = target;
    root_ = ConfinementRootFor(target);
    // The work file lies beside its target: their directory is reached once, and every later
    // step (the time stamp, the rename, a removal) happens in the directory reached.
    if (!directory_.OpenParentOf(root_.c_str(), target.c_str(), &targetName_)) {
        return false;
    }
    for (int n = 0; n < kMaxWorkNames; ++n) {
        std::string suffix = ".new";
        if (n > 0) {
            suffix += std::to_string(n);
        }
        // Journaled before it is made, so that a kill at any instant, also one another download
        // thread meets, leaves no work file the next run cannot find. A name already taken (by
        // a file, a folder or a link, in any letter case) is skipped first, so that the journal
        // never lists a file that is not ours.
        const std::string leaf = targetName_ + suffix;
        if (directory_.Contains(leaf)) {
            continue;
        }
        std::string name = target + suffix;
        journal_.Record(JournalRecord::kWorkFile, name);
        if (directory_.CreateFile(&file_, leaf)) {
            path_ = std::move(name);
            workName_ = leaf;
            replaced_ = false;
            return file_.Identity(&written_);
        }
        if (platform::LastError() != EEXIST) {
            return false;
        }
    }
    return false;
}

bool WorkFile::Write(const void* data, size_t length) {
    if (length > limit_ - size_) {
        limitPassed_ = true;
        return false;
    }
    if (file_.Write(data, length) != length) {
        return false;
    }
    crc_.Update(data, length);
    if (hashSha256_) {
        sha256_.Update(data, length);
    }
    size_ += length;
    return true;
}

bool WorkFile::Close(bool sync) {
    if (!file_.IsOpen()) {
        return !path_.empty();
    }
    // Without a flush of its own, the file's data starts on its way to the disk now, while the
    // run goes on: the run's one flush at its end then has little left to wait for.
    const bool synced = sync ? file_.Sync() : (file_.StartWriteback(), true);
    return file_.Close() && synced;
}

ProofResult WorkFile::Check(const InstallProof& proof) {
    if (proof.size >= 0 && static_cast<uint64_t>(proof.size) != size_) {
        return ProofResult::kSizeDiffers;
    }
    if (proof.crc && *proof.crc != crc_.Value()) {
        return ProofResult::kCrcDiffers;
    }
    if (proof.sha256 && (!hashSha256_ || *proof.sha256 != Sha256Hex(sha256_.Finish()))) {
        return ProofResult::kSha256Differs;
    }
    return ProofResult::kMatches;
}

bool WorkFile::Install(int64_t stampSeconds) {
    if (path_.empty() || (file_.IsOpen() && !Close())) {
        return false;
    }
    if (stampSeconds != 0 && !directory_.SetLastWriteTime(workName_, stampSeconds)) {
        return false;
    }
    // Another program may have put a file of its own under the work file's name meanwhile (a
    // second patcher, which the lock of one patcher per game keeps out, or any other): its bytes
    // were never proved. It stays where it is, ours being gone, and the target keeps its version.
    platform::FileIdentity named;
    if (!directory_.Identity(workName_, &named) || named != written_) {
        replaced_ = true;
        path_.clear();
        directory_.Close();
        platform::SetLastError(ESTALE);
        return false;
    }
    // Journaled before the rename: a power cut that keeps the new name keeps this line too on
    // a file system that orders its metadata (ext4's default), so the next run checks it.
    journal_.Record(JournalRecord::kInstalled, target_);
    // The rename replaces a read-only target as well; only a copy over it needs it writable.
    if (!directory_.Rename(workName_, targetName_)) {
        if (platform::LastError() != EXDEV) {
            return false;
        }
        platform::SetFileAttributesNormalInside(root_.c_str(), target_.c_str());
        if (!platform::CopyFileInside(root_.c_str(), path_.c_str(), target_.c_str(), false)) {
            return false;
        }
        directory_.Delete(workName_);
    }
    path_.clear();
    directory_.Close();
    return true;
}

void WorkFile::Discard() {
    file_.Close();
    if (!path_.empty()) {
        directory_.Delete(workName_);
        path_.clear();
    }
    directory_.Close();
}

void WorkFile::Release() {
    file_.Close();
    path_.clear();
    directory_.Close();
}

std::string MakeTempFileName(WorkJournal& journal, const char* extension, const char* directory) {
    const bool useDirectory = directory && platform::IsDirectory(directory);
    std::string name;
    for (int number = 0; number < kTempNameCount; ++number) {
        name = (useDirectory ? std::string(directory) + "\\" : std::string()) + "spatchfile_" +
               std::to_string(number) + extension;
        name.resize(std::min(name.size(), kTempNameLength));
        // Created, never reused: an existing name may be the player's file or a second name
        // (a link) of a file outside the game, which emptying would destroy. Since a name left
        // by a killed run is not taken again, the journal lists it for the next run to remove:
        // as claimed before the file exists (removed then only while still empty), as a work
        // file once it does.
        journal.Record(JournalRecord::kClaimedName, name);
        platform::File file;
        if (file.Open(name.c_str(), "wx")) {
            file.Close();
            journal.Record(JournalRecord::kWorkFile, name);
            return name;
        }
    }
    return name;
}

bool InstallCopyOf(WorkJournal& journal, const char* source, const std::string& target) {
    const std::string root = ConfinementRootFor(target);
    // The free name is taken (and journaled) empty first, so that the copy only ever writes a
    // file of ours and a kill in the middle of it leaves a leftover the next run knows. The
    // claim then installs the copy as any work file: renamed only while its name stands for the
    // file claimed, which the copy wrote in place.
    WorkFile claim(journal);
    if (!claim.Create(target) || !claim.Close()) {
        return false;
    }
    if (!platform::CopyFileInside(root.c_str(), source, claim.Path().c_str(), false)) {
        return false;
    }
    platform::SetFileAttributesNormalInside(root.c_str(), target.c_str());
    // An executable is swapped in only once its bytes are on the disk.
    return platform::SyncVolume(DirectoryOf(target).c_str()) && claim.Install(0);
}

// Before its first append an owner makes the journal a file of its own: the name may stand for
// a file elsewhere (a second name planted in the game directory), which appending would change.
// What a journal left behind holds is carried into a new file that replaces the name; an empty
// one is removed, so that the append creates a new file.
void WorkJournal::OwnJournal() {
    if (owned_) {
        return;
    }
    std::string carried;
    platform::File old;
    if (platform::OpenFileInside(&old, "", kWorkJournalName, "rb")) {
        char buffer[4096];
        for (size_t got;
             carried.size() < kMaxCarriedJournal && (got = old.Read(buffer, sizeof buffer)) > 0;) {
            carried.append(buffer, got);
        }
        old.Close();
    }
    if (carried.empty()) {
        platform::DeleteFileInside("", kWorkJournalName);
        owned_ = true;
        return;
    }
    const std::string staged = std::string(kWorkJournalName) + ".tmp";
    platform::DeleteFileInside("", staged.c_str());
    platform::File fresh;
    if (!platform::OpenFileInside(&fresh, "", staged.c_str(), "wbx")) {
        return;
    }
    // On the disk before it replaces the journal it carries: a power cut keeps one of the two.
    const bool written = fresh.Write(carried.data(), carried.size()) == carried.size() &&
                         fresh.Sync() && fresh.Close() &&
                         platform::RenameFileInside("", staged.c_str(), kWorkJournalName);
    if (!written) {
        fresh.Close();
        platform::DeleteFileInside("", staged.c_str());
        return;
    }
    owned_ = true;
}

// A program that changed directory, or that removed or replaced the journal, gets the journal
// of the name again, as a process appending by name would.
bool WorkJournal::HeldJournalCurrent() const {
    platform::FileIdentity named;
    return file_.IsOpen() && platform::GetEntryIdentity(kWorkJournalName, &named) &&
           named == identity_;
}

void WorkJournal::Record(JournalRecord kind, const std::string& path) {
    platform::MutexLock lock(mutex_);
    if (kind == JournalRecord::kInstalled && !ConfinementRootFor(path).empty()) {
        volumes_.insert(DirectoryOf(path));
    }
    if (kind == JournalRecord::kWorkFile) {
        ownWork_.push_back(platform::IsAbsolutePath(path.c_str())
                               ? path
                               : platform::GetCurrentDirectory() + "\\" + path);
    }
    pending_ = true;
    std::string relative;
    if (!JournalName(path, &relative)) {
        return;  // outside the game directory: the flush still syncs its volume
    }
    if (!HeldJournalCurrent()) {
        if (file_.IsOpen()) {
            file_.Close();
            owned_ = false;  // the name now stands for some other file, or none
        }
        OwnJournal();
        // Not owned (the carry-over failed): a line lost is better than a line written elsewhere.
        if (!owned_ || !platform::OpenFileInside(&file_, "", kWorkJournalName, "ab") ||
            !file_.Identity(&identity_)) {
            file_.Close();
            return;
        }
    }
    // Each line reaches the system at once: a kill right after the call keeps it.
    file_.Printf("%c %s\n", static_cast<char>(kind), relative.c_str());
    file_.Flush();
}

bool WorkJournal::FlushRun() {
    platform::MutexLock lock(mutex_);
    // Nothing written since the last flush: no call that would wait for other programs' data.
    if (!pending_) {
        return true;
    }
    bool flushed = platform::SyncVolume("");
    for (const std::string& directory : volumes_) {
        flushed = platform::SyncVolume(directory.c_str()) && flushed;
    }
    if (!flushed) {
        return false;
    }
    volumes_.clear();
    recoveredTargets_.clear();
    ownWork_.clear();
    pending_ = false;
    file_.Close();
    // Removed only once everything it lists is on the disk, and the removal flushed too, so
    // that a power cut cannot bring the journal back (harmless, but a file the game lacks).
    if (platform::DeleteFileInside("", kWorkJournalName)) {
        platform::SyncVolume("");
    }
    owned_ = false;
    return true;
}

std::vector<std::string> WorkJournal::Recover() {
    platform::MutexLock lock(mutex_);
    std::vector<std::string> ignored;
    platform::File journal;
    if (!platform::OpenFileInside(&journal, "", kWorkJournalName, "rb")) {
        return ignored;
    }
    pending_ = true;
    std::set<std::string> ownWork;
    for (const std::string& work : ownWork_) {
        ownWork.insert(ComparableKey(work));
    }
    size_t ignoredCount = 0;
    char line[1024];
    while (journal.ReadLine(line, sizeof line)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        if (text.size() < 3 || text[1] != ' ') {
            continue;
        }
        const auto kind = static_cast<JournalRecord>(text[0]);
        std::string named;
        if (const char* reason = ReadJournalName(text.substr(2), &named)) {
            if (++ignoredCount <= kMaxIgnoredReported) {
                ignored.push_back(text + " (" + reason + ")");
            }
            continue;
        }
        // Every removal walks from the game directory and takes the name itself, never what a
        // link planted there leads to.
        // A work file of this owner may still be in use (a copy running on another thread while
        // the scan recovers): only what an earlier run left is removed. A claimed name was
        // perhaps never created: only an empty file can be the one it made.
        if ((kind == JournalRecord::kWorkFile && ownWork.count(ComparableKey(named)) == 0) ||
            (kind == JournalRecord::kClaimedName && platform::GetFileSize(named.c_str()) == 0)) {
            platform::DeleteFileInside("", named.c_str());
        } else if (kind == JournalRecord::kInstalled) {
            recoveredTargets_.insert(ComparableKey(named));
        }
    }
    if (ignoredCount > kMaxIgnoredReported) {
        ignored.push_back("and " + std::to_string(ignoredCount - kMaxIgnoredReported) +
                          " more lines");
    }
    return ignored;
}

bool WorkJournal::NeedsCrcCheck(const std::string& path) const {
    platform::MutexLock lock(mutex_);
    return !recoveredTargets_.empty() && recoveredTargets_.count(ComparableKey(path)) != 0;
}
