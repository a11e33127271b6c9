// The checks of one local file against the manifest: presence, size, time stamp and CRC-32, in
// that order, each difference logged as one "File Discrepancy" line; and the running patcher
// executable, which is a file of the manifest too and is checked in a way of its own.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "patcher/files/file_node.h"
#include "patcher/files/file_ops_local.h"
#include "patcher/install/crc32.h"
#include "patcher/install/install.h"
#include "patcher/manifest/distribution.h"
#include "patcher/manifest/manifest_host.h"
#include "patcher/manifest/path_macros.h"
#include "patcher/transfer/downloader.h"
#include "patcher/transfer/http_get.h"
#include "patcher/transfer/resume_part.h"
#include "platform/confine.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/thread.h"

namespace {

constexpr double kTimeTolerance = 60.0;
constexpr size_t kCrcBlockSize = 32768;
constexpr size_t kCrcBlocksPerRead = 4;
// Files up to this size get no CRC progress of their own.
constexpr uint32_t kCrcProgressThreshold = 0x200000;
constexpr int kCrcProgressEveryBlocks = 11;
// Files of at least this size are read in two halves at once, the second on a helper thread, and
// the halves' CRC-32s combined: copying a file out of the page cache takes about twice as long
// as its CRC, so one thread doing both in turn is held to two thirds of the reading speed.
constexpr int64_t kSplitCrcBytes = 8 << 20;
constexpr size_t kMaxExecutableName = 255;
// Files of at least this size get their CRC-32 from a mapping of the file (ComputeFileCrc).
constexpr int64_t kMappedCrcBytes = 1 << 20;

bool CanOpenForReading(const std::optional<std::string>& path) {
    platform::File file;
    return path && file.Open(path->c_str(), "rb");
}

// The title of the file's distribution, which discrepancy lines carry in brackets; null when
// there is none.
const char* DiscrepancyTitle(FileNode& node) {
    Distribution* distribution = node.GetDistribution();
    const char* title = distribution != nullptr ? distribution->GetTitle() : nullptr;
    return title != nullptr && *title != '\0' ? title : nullptr;
}

void LogMissing(FileNode& node) {
    if (const char* title = DiscrepancyTitle(node)) {
        LogFormatted(node.GetHost(),
                     "--- File Discrepancy M for [%s] %s: File not on local machine\n", title,
                     node.GetLocalName());
    } else {
        LogFormatted(node.GetHost(), "--- File Discrepancy M for %s: File not on local machine\n",
                     node.GetLocalName());
    }
}

// A mapping visitor: folds the bytes into the CRC-32 at *context.
void ExtendCrc(const uint8_t* bytes, size_t length, void* context) {
    auto* crc = static_cast<uint32_t*>(context);
    *crc = Crc32::Extend(*crc, bytes, length);
}

}  // namespace

void LogFormatted(ManifestHost* patcher, const char* format, ...) {
    if (patcher == nullptr) {
        return;
    }
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    patcher->Log(line, kLogChannelEngine);
}

const std::string& RunningExecutableName() {
    static const std::string name = [] {
        std::string path = platform::GetModulePath();
        size_t slash = path.rfind('\\');
        std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
        file.resize(std::min(file.size(), kMaxExecutableName));
        std::transform(file.begin(), file.end(), file.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return file;
    }();
    return name;
}

bool MatchesExecutableName(const char* name, const std::string& executableName) {
    if (name == nullptr) {
        return false;
    }
    if (strcasecmp(name, executableName.c_str()) == 0) {
        return true;
    }
    constexpr size_t kShortNameLength = 12;
    size_t tilde = executableName.find('~');
    if (std::strstr(name, ".exe") == nullptr || executableName.size() != kShortNameLength ||
        tilde == std::string::npos || tilde < 1 || tilde > 6) {
        return false;
    }
    return strncasecmp(name, executableName.c_str(), tilde) == 0;
}

std::optional<std::string> FilePathIn(const char* directory, const char* name) {
    if (name == nullptr) {
        return std::nullopt;
    }
    std::string path = platform::IsAbsolutePath(name) || directory == nullptr || *directory == '\0'
                           ? std::string(name)
                           : JoinPath(directory, name);
    if (path.size() > kMaxFilePath) {
        return std::nullopt;
    }
    return path;
}

// --- The scan of one file ------------------------------------------------------------------------

void FileNode::ScanFile(const char* dir) {
    if (obsolete_ || (GetParent() != nullptr && GetParent()->IsDelete())) {
        return;
    }
    const std::optional<std::string> localPath = LocalFilePath(dir);
    if (host_ != nullptr) {
        host_->NotifyFile(localPath ? localPath->c_str() : nullptr, kActivityCrc);
        if (localPath) {
            host_->NoteInstalledPath(*localPath);
        }
    }
    if (!localName_) {
        return;
    }
    if (!tempFilename_) {
        tempFilename_ = *localName_;
        if (!tempFilename_->empty()) {
            (*tempFilename_)[0] = '_';
        }
    }
    const std::optional<std::string> tempPath = TempFilePath(dir);

    const bool runningAsTemporary = IsRunningExecutable(tempFilename_->c_str());
    const bool runningAsItself = !runningAsTemporary && IsRunningExecutable(localName_->c_str());
    if (host_ != nullptr && (runningAsTemporary || runningAsItself)) {
        const std::optional<std::string> digest = GetSha256();
        host_->SetPatcherDigest(digest ? digest->c_str() : nullptr);
    }
    if (runningAsTemporary) {
        // The patcher runs as its temporary copy: that copy is what gets checked.
        if (CanOpenForReading(localPath)) {
            if (installOnly_) {
                localExists_ = true;
                return;
            }
        } else {
            localExists_ = false;
        }
        needsUpdate_ = CheckTempCrc(dir, tempFilename_->c_str());
        if (needsUpdate_) {
            deltaAvailable_ = FindDeltaSource(dir);
            if (host_ != nullptr && localPath) {
                host_->RegisterPatcherUpdate(localPath->c_str(), nullptr);
            }
        } else if (host_ != nullptr && tempPath && localPath) {
            // The running copy is current: put it in place of the executable at once.
            host_->CopyPatcherFile(tempPath->c_str(), localPath->c_str(), true);
        }
        return;
    }

    if (runningAsItself) {
        // The patcher runs under its own name; a new version goes to the temporary name.
        restart_ = true;
        if (CanOpenForReading(localPath)) {
            if (installOnly_) {
                localExists_ = true;
                return;
            }
        } else {
            localExists_ = false;
        }
        needsUpdate_ = CheckCrc(dir);
        if (needsUpdate_) {
            deltaAvailable_ = FindDeltaSource(dir);
            if (host_ != nullptr && tempPath && localPath) {
                host_->RegisterPatcherUpdate(tempPath->c_str(), localPath->c_str());
            }
        } else if (tempPath) {
            // A copy left over from an earlier self-update.
            platform::DeleteFile(tempPath->c_str());
        }
        return;
    }

    if (IsDelete()) {
        return;
    }
    needsUpdate_ = CheckFile(dir);
    keptBytes_ = 0;
    if (needsUpdate_) {
        deltaAvailable_ = FindDeltaSource(dir);
        if (!deltaAvailable_ && localPath) {
            keptBytes_ = FindKeptBytes(*localPath);
        }
    }
}

uint64_t FileNode::FindKeptBytes(const std::string& localPath) const {
    if (downloadSize_ <= 0 || static_cast<uint64_t>(downloadSize_) < HttpGet::ResumeThreshold()) {
        return 0;
    }
    std::string target = localPath;
    std::replace(target.begin(), target.end(), '\\', '/');
    ResumePart part(target, compressed_ != 0);
    return part.Find(DownloadUrl(GetServer(), GetPort(), GetRemotePath()));
}

void FileNode::ScanObsolete(const char* dir) {
    removalPath_.reset();
    const std::optional<std::string> path = LocalFilePath(dir);
    // Only a file of the game's own is removed: nothing outside the game directory, never
    // through a link, never a folder or anything but a regular file, never the running patcher.
    if (!path || MatchesExecutableName(GetLocalName(), RunningExecutableName()) ||
        !ConfinementRootFor(*path).empty() || !platform::IsRegularFileInside("", path->c_str())) {
        return;
    }
    removalPath_ = std::make_unique<std::string>(*path);
    LogFormatted(host_, "--- Obsolete file %s is to be removed\n", GetLocalName());
}

bool FileNode::IsRemovalPending() const {
    // Another entry that installs the same name keeps the file; every entry the scan met by
    // then has been noted.
    return removalPath_ != nullptr && (host_ == nullptr || !host_->IsInstalledPath(*removalPath_));
}

bool FileNode::HasLocalFile(const char* dir) {
    const std::optional<std::string> path = LocalFilePath(dir);
    int64_t size = 0;
    platform::FileTimes times;
    return path && platform::GetFileStatus(path->c_str(), &size, &times);
}

bool FileNode::CheckFile(const char* dir) {
    if (obsolete_) {
        return false;
    }
    // One stat by name answers presence, size and time: the checks below look at what it found
    // rather than asking again for each; only a CRC opens the file.
    const std::optional<std::string> path = LocalFilePath(dir);
    int64_t size = 0;
    platform::FileTimes times;
    if (!path || !platform::GetFileStatus(path->c_str(), &size, &times)) {
        localExists_ = false;
        if (upgradeOnly_) {
            return false;
        }
        LogMissing(*this);
        return true;
    }
    localExists_ = true;
    if (installOnly_) {
        return false;
    }
    if (CompareSize(static_cast<uint32_t>(size))) {
        // Only a delta needs the local CRC of a file whose size is already wrong.
        if (deltaSources_) {
            localCrc_ = ComputeFileCrc(dir, nullptr);
        }
        return true;
    }
    if (UsesCrc()) {
        return CheckCrc(dir);
    }
    // Asked for on the command line, or installed by a run that was cut off before its flush
    // (the stamp may have reached the disk without the data): the stamp proves nothing.
    if (hasCrc_ && ((host_ != nullptr && host_->VerifiesEveryFile()) ||
                    (host_ != nullptr && host_->Journal().NeedsCrcCheck(*path)))) {
        return CheckCrc(dir);
    }
    if (ignoreTimeStamp_) {
        return false;
    }
    if (timeStamp_ == 0 || !CompareTime(times.lastWrite)) {
        return false;
    }
    if (CheckCrc(dir)) {
        LogFormatted(host_, "--- File Discrepancy Confirmed.  File is incorrect version.\n");
        return true;
    }
    LogFormatted(host_, "--- File Discrepancy Overridden.  File is current version.\n");
    return false;
}

// --- The single checks ---------------------------------------------------------------------------

bool FileNode::CheckSize(const char* dir) {
    uint32_t size = 0;
    return CompareSize(GetLocalFileSize(dir, &size, false) ? std::optional<uint32_t>(size)
                                                           : std::nullopt);
}

bool FileNode::CompareSize(std::optional<uint32_t> size) {
    if (!size) {
        LogMissing(*this);
        return true;
    }
    localSize_ = *size;
    if (totalSize_ == 0 || localSize_ == static_cast<uint32_t>(totalSize_)) {
        return false;
    }
    const int local = static_cast<int>(localSize_);
    if (const char* title = DiscrepancyTitle(*this)) {
        LogFormatted(host_, "--- File Discrepancy S for [%s] %s: local %d, server %d\n", title,
                     GetLocalName(), local, totalSize_);
    } else {
        LogFormatted(host_, "--- File Discrepancy S for %s: local %d, server %d\n", GetLocalName(),
                     local, totalSize_);
    }
    return true;
}

bool FileNode::CheckTime(const char* dir) {
    if (UsesCrc() || timeStamp_ == 0) {
        return false;
    }
    int64_t local = 0;
    return CompareTime(GetLocalFileTime(dir, &local) ? std::optional<int64_t>(local)
                                                     : std::nullopt);
}

bool FileNode::CompareTime(std::optional<int64_t> localTime) {
    if (!localTime) {
        LogMissing(*this);
        return true;
    }
    // Both are instants: the manifest's UTC calendar time and the file's modification time, so
    // the comparison means the same in every time zone of player and publisher alike.
    const int64_t local = *localTime;
    if (local >= timeStamp_) {
        return false;
    }
    const double difference = static_cast<double>(timeStamp_ - local);
    if (difference <= kTimeTolerance) {
        return false;
    }
    const int64_t seconds = static_cast<int64_t>(difference);
    const int days = static_cast<int>(seconds / 86400);
    char timeText[64];
    std::snprintf(timeText, sizeof timeText, "%d hours, %d minutes, %d seconds",
                  static_cast<int>(seconds / 3600 % 24), static_cast<int>(seconds / 60 % 60),
                  static_cast<int>(seconds % 60));
    const char* title = DiscrepancyTitle(*this);
    if (days > 0 && title) {
        LogFormatted(host_, "--- File Discrepancy T for [%s] %s: Out of date by %d days, %s\n",
                     title, GetLocalName(), days, timeText);
    } else if (days > 0) {
        LogFormatted(host_, "--- File Discrepancy T for %s: Out of date by %d days, %s\n",
                     GetLocalName(), days, timeText);
    } else if (title) {
        LogFormatted(host_, "--- File Discrepancy T for [%s] %s: Out of date by %s\n", title,
                     GetLocalName(), timeText);
    } else {
        LogFormatted(host_, "--- File Discrepancy T for %s: Out of date by %s\n", GetLocalName(),
                     timeText);
    }
    return true;
}

bool FileNode::CheckCrc(const char* dir) {
    return CheckTempCrc(dir, nullptr);
}

bool FileNode::CheckTempCrc(const char* dir, const char* name) {
    if (crc_ == 0) {
        return false;
    }
    localExists_ = true;
    localCrc_ = ComputeFileCrc(dir, name);
    if (IsCancelled()) {
        return false;
    }
    if (localCrc_ == crc_) {
        // Stamped with the manifest's time, the file passes the quicker time check next time.
        if (name == nullptr) {
            SetLocalFileTime(dir, false);
        }
        return false;
    }
    const char* checked = name != nullptr ? name : GetLocalName();
    const int local = static_cast<int>(localCrc_);
    const int server = static_cast<int>(crc_);
    if (const char* title = DiscrepancyTitle(*this)) {
        LogFormatted(host_, "--- File Discrepancy C for [%s] %s\\%s: local %d: server %d\n", title,
                     dir ? dir : "", checked, local, server);
    } else {
        LogFormatted(host_, "--- File Discrepancy C for %s\\%s: local %d: server %d\n",
                     dir ? dir : "", checked, local, server);
    }
    return true;
}

uint32_t FileNode::ComputeFileCrc(const char* dir, const char* name) {
    const std::optional<std::string> path =
        name != nullptr ? FilePathIn(dir, name) : LocalFilePath(dir);
    const bool showProgress = localSize_ > kCrcProgressThreshold && host_ != nullptr;
    if (host_ != nullptr) {
        host_->OnProgress(0, kChannelCrc);
    }
    platform::File file;
    if (!path || !file.Open(path->c_str(), "rb")) {
        return 0;
    }
    // Split by the size the scan read: a file that changed since still gets the CRC of what it
    // holds, as the second half reads to the end and a first half cut short stands alone.
    const int64_t half = localSize_ >= kSplitCrcBytes ? int64_t{localSize_} / 2 : -1;

    // Large files are read through a read-only mapping: the CRC runs on the page cache's own
    // pages instead of a copy of them, which costs more than the CRC itself. A file cut short
    // under the mapping ends the read where its pages vanished (the visit survives the fault),
    // just as a read reaches an early end of file; a file that does not map is read.
    platform::FileMapping mapping;
    const bool mapped =
        localSize_ >= kMappedCrcBytes && mapping.Map(file) && mapping.Data() != nullptr;

    // Bytes taken by both halves, for the bar.
    std::atomic<uint64_t> counted{0};
    // Counts a piece of `block` bytes just folded in; the first half shows the progress of both.
    const auto count = [&](size_t block, bool reports, int* blocks) {
        const uint64_t total = counted.fetch_add(block) + block;
        if (reports && ++*blocks % kCrcProgressEveryBlocks == 0 && showProgress) {
            // A file that grew since its size was read must not push the bar past its end.
            int percent = static_cast<int>(std::min<uint64_t>(total * 100 / localSize_, 100));
            host_->OnProgress(percent, kChannelCrc);
        }
    };
    // The CRC-32 of the bytes from `from` up to `to` (-1: the end of the file, which may have
    // grown since its size was read) and how many there were, counted and cancelled per block.
    const auto crcOfMapped = [&](int64_t from, int64_t to, bool reports, uint64_t* length) {
        uint32_t value = 0;
        int blocks = 0;
        const size_t end = to < 0 ? mapping.Size() : std::min<size_t>(to, mapping.Size());
        for (size_t at = static_cast<size_t>(from); at < end && !IsCancelled();) {
            const size_t block = std::min(kCrcBlockSize, end - at);
            uint32_t extended = value;
            if (!mapping.Visit(at, block, ExtendCrc, &extended)) {
                break;
            }
            value = extended;
            *length += block;
            count(block, reports, &blocks);
            at += block;
        }
        return value;
    };
    // The same by reads, as cat does, in large pieces.
    const auto crcOfRead = [&](int64_t from, int64_t to, bool reports, uint64_t* length) {
        Crc32 crc;
        int blocks = 0;
        unsigned char buffer[kCrcBlockSize * kCrcBlocksPerRead];
        for (int64_t at = from; (to < 0 || at < to) && !IsCancelled();) {
            const size_t want = to < 0 ? sizeof buffer : std::min<size_t>(sizeof buffer, to - at);
            const size_t got = file.ReadAt(at, buffer, want);
            if (got == 0) {
                break;
            }
            for (size_t done = 0; done < got && !IsCancelled(); done += kCrcBlockSize) {
                const size_t block = std::min(kCrcBlockSize, got - done);
                crc.Update(buffer + done, block);
                *length += block;
                count(block, reports, &blocks);
            }
            at += static_cast<int64_t>(got);
        }
        return crc.Value();
    };
    const auto crcOf = [&](int64_t from, int64_t to, bool reports, uint64_t* length) {
        return mapped ? crcOfMapped(from, to, reports, length)
                      : crcOfRead(from, to, reports, length);
    };

    uint64_t firstLength = 0;
    uint64_t secondLength = 0;
    uint32_t second = 0;
    platform::Thread helper;
    const bool split = half > 0 && helper.Start([&] {
        second = crcOf(half, -1, false, &secondLength);
        return 0u;
    });
    const uint32_t first = crcOf(0, split ? half : -1, true, &firstLength);
    uint32_t value = first;
    if (split) {
        helper.Join();
        // A file cut short under the first half leaves the second nothing to add.
        value = firstLength == static_cast<uint64_t>(half)
                    ? Crc32::Combine(first, second, secondLength)
                    : first;
    }
    if (showProgress && !IsCancelled()) {
        host_->OnProgress(100, kChannelCrc);
    }
    return value;
}

// --- Local size and time -------------------------------------------------------------------------

bool FileNode::GetLocalFileSize(const char* dir, uint32_t* size, bool useTemporaryName) {
    const std::optional<std::string> path =
        useTemporaryName ? TempFilePath(dir) : LocalFilePath(dir);
    platform::File file;
    if (!path || !file.Open(path->c_str(), "rb")) {
        return false;
    }
    int64_t bytes = 0;
    platform::FileTimes times;
    if (!file.Stat(&bytes, &times)) {
        return false;
    }
    *size = static_cast<uint32_t>(bytes);
    return true;
}

bool FileNode::GetLocalFileTime(const char* dir, int64_t* time) {
    const std::optional<std::string> path = LocalFilePath(dir);
    platform::File file;
    int64_t size = 0;
    platform::FileTimes times;
    if (!path || !file.Open(path->c_str(), "rb") || !file.Stat(&size, &times)) {
        return false;
    }
    *time = times.lastWrite;
    return true;
}

bool FileNode::SetLocalFileTime(const char* dir, bool useTemporaryName) {
    const std::optional<std::string> path =
        useTemporaryName ? TempFilePath(dir) : LocalFilePath(dir);
    if (!path) {
        return false;
    }
    // Reached from the game directory and changed on the file itself: a name planted as a link
    // or as a second name of a file elsewhere is never made writable or stamped.
    const std::string root = ConfinementRootFor(*path);
    platform::SetFileAttributesNormalInside(root.c_str(), path->c_str());
    // Opening for writing is the test that nobody holds the file.
    platform::File file;
    if (!platform::OpenFileInside(&file, root.c_str(), path->c_str(), "r+b") || timeStamp_ == 0) {
        return false;
    }
    return platform::SetFileLastWriteTimeInside(root.c_str(), path->c_str(), timeStamp_);
}

InstallProof FileNode::GetInstallProof() const {
    InstallProof proof;
    if (totalSize_ != 0) {
        proof.size = totalSize_;
    }
    if (hasCrc_) {
        proof.crc = crc_;
    }
    proof.sha256 = GetSha256();
    // Only a file something proved is stamped: the next scan trusts the stamp.
    const bool proved = proof.size >= 0 || proof.crc || proof.sha256;
    proof.stampSeconds = timeStamp_ != 0 && proved ? timeStamp_ : 0;
    return proof;
}

int64_t FileNode::ParseTimeStamp(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    constexpr int kMaxDigits = 7;
    int fields[6] = {-1, -1, -1, -1, -1, -1};  // year, month, day, hour, minute, second
    int filled = 0;
    int number = 0;
    int digits = 0;
    for (const char* p = text; *p; ++p) {
        if (*p >= '0' && *p <= '9') {
            if (digits < kMaxDigits) {
                number = number * 10 + (*p - '0');
                ++digits;
            }
        } else if (*p == ':') {
            if (filled < 6) {
                fields[filled++] = number;
            }
            number = 0;
            digits = 0;
        }
    }
    if (fields[5] == -1 && digits > 0) {
        fields[5] = number;
    }
    std::tm broken{};
    broken.tm_year = fields[0] == -1 ? -1 : fields[0] - 1900;
    broken.tm_mon = fields[1] == -1 ? -1 : fields[1] - 1;
    broken.tm_mday = fields[2];
    broken.tm_hour = fields[3];
    broken.tm_min = fields[4];
    broken.tm_sec = fields[5];
    return platform::MakeUniversalTime(&broken);
}

bool FileNode::IsRunningExecutable(const char* name) {
    const std::string& executable = RunningExecutableName();
    if (!MatchesExecutableName(name, executable)) {
        return false;
    }
    LogFormatted(host_, "Exe Match: Name is %s, Running exe is %s\n", name, executable.c_str());
    return true;
}
