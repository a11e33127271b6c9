// Delta patching of one file: download the delta data that the scan matched to the local
// version, read it into memory and rebuild the file from its old content through a reference
// name beside it. Any failure leaves
// the old file in place, and the caller then downloads the whole file.
#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "patcher/files/delta_approx.h"
#include "patcher/files/delta_commands.h"
#include "patcher/files/delta_zstd.h"
#include "patcher/files/file_node.h"
#include "patcher/files/file_ops_local.h"
#include "patcher/install/install.h"
#include "patcher/manifest/manifest_host.h"
#include "patcher/transfer/downloader.h"
#include "patcher/transfer/staging.h"
#include "patcher/transfer/transfer_estimator.h"
#include "platform/confine.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/thread.h"

namespace {

// The old version's second name beside the target: "<target>.hld", or ".hld1" ... when taken.
constexpr char kReferenceSuffix[] = ".hld";
constexpr int kMaxReferenceNames = 100;
constexpr size_t kCopyBufferSize = 0x40000;
// Deltas for results up to this size get no progress of their own.
constexpr int32_t kDeltaProgressThreshold = 0x200000;

bool Cancelled(ManifestHost* patcher) {
    return patcher != nullptr && patcher->IsCancelled();
}

// Progress and estimator updates of one combine; the estimator is refreshed at most once per
// calendar second.
class CombineReport {
  public:
    CombineReport(ManifestHost* patcher, bool showProgress) : host_(patcher), show_(showProgress) {
        estimator_ = host_ != nullptr ? host_->GetTransferEstimator() : nullptr;
        startTick_ = platform::GetTickCount();
        if (estimator_ != nullptr) {
            startMillis_ =
                estimator_->GetCell(TransferEstimator::kRowDelta, TransferEstimator::kColumnMillis);
            startBytes_ =
                estimator_->GetCell(TransferEstimator::kRowDelta, TransferEstimator::kColumnDone);
        }
    }

    void PieceCopied() {
        if (estimator_ != nullptr && RefreshDue()) {
            UpdateMillis();
            host_->RefreshTimeEstimate();
        }
    }

    void CommandDone(size_t consumed, size_t length) {
        if (estimator_ != nullptr) {
            estimator_->SetCell(startBytes_ + static_cast<uint32_t>(consumed),
                                TransferEstimator::kRowDelta, TransferEstimator::kColumnDone);
            if (RefreshDue()) {
                host_->RefreshTimeEstimate();
            }
        }
        if (show_) {
            // Only changes reach the window, so that a delta of many small commands does not
            // flood it with redraws.
            int percent = static_cast<int>(uint64_t{consumed} * 100 / length);
            if (percent != lastPercent_) {
                lastPercent_ = percent;
                host_->OnProgress(percent, kChannelDelta);
            }
        }
    }

    void Finish() {
        if (estimator_ != nullptr) {
            UpdateMillis();
        }
    }

  private:
    bool RefreshDue() {
        int64_t now = platform::GetTime();
        if (now == lastRefresh_) {
            return false;
        }
        lastRefresh_ = now;
        return true;
    }
    void UpdateMillis() {
        estimator_->SetCell(startMillis_ + (platform::GetTickCount() - startTick_),
                            TransferEstimator::kRowDelta, TransferEstimator::kColumnMillis);
    }

    ManifestHost* host_;
    bool show_;
    TransferEstimator* estimator_ = nullptr;
    uint32_t startTick_ = 0;
    uint32_t startMillis_ = 0;
    uint32_t startBytes_ = 0;
    int64_t lastRefresh_ = -1;
    int lastPercent_ = 0;
};

bool CopyRange(platform::File& reference, WorkFile& output, const DeltaCommand& command,
               uint8_t* buffer, CombineReport& report) {
    if (!reference.Seek(command.offset, SEEK_SET)) {
        return false;
    }
    for (uint32_t remaining = command.length; remaining > 0;) {
        const size_t piece = std::min<size_t>(remaining, kCopyBufferSize);
        if (reference.Read(buffer, piece) != piece || !output.Write(buffer, piece)) {
            return false;
        }
        remaining -= static_cast<uint32_t>(piece);
        report.PieceCopied();
    }
    return true;
}

// Writes the commands' output; false when the data does not fit the reference, a read or write
// fails, or the patcher is cancelled.
bool RunDelta(ManifestHost* patcher, platform::File& reference, WorkFile& output,
              const char* target, const uint8_t* data, size_t length) {
    const int64_t referenceSize = reference.Size();
    if (referenceSize < 0 || !IsWellFormedDelta(data, length, uint64_t(referenceSize))) {
        LogFormatted(patcher, "Delta data does not fit %s\n", target);
        return false;
    }
    DeltaCommandReader reader(data, length, uint64_t(referenceSize));
    const bool showProgress = reader.SizeField() > kDeltaProgressThreshold && patcher != nullptr;
    CombineReport report(patcher, showProgress);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCopyBufferSize]);
    if (!buffer) {
        return false;
    }
    if (showProgress) {
        patcher->NotifyFile(target, kActivityCombining);
        patcher->OnProgress(0, kChannelDelta);
    }
    DeltaCommand command;
    while (!Cancelled(patcher) && reader.Next(&command) == DeltaStep::Command) {
        if (command.literal) {
            if (!output.Write(command.bytes, command.length)) {
                return false;
            }
        } else if (!CopyRange(reference, output, command, buffer.get(), report)) {
            return false;
        }
        report.CommandDone(reader.Consumed(), length);
    }
    report.Finish();
    if (Cancelled(patcher)) {
        return false;
    }
    if (showProgress) {
        patcher->OnProgress(100, kChannelDelta);
    }
    return true;
}

// Writes what a zstd or approximate-match delta decodes to; false when it does not fit the
// reference and the new version's size, a write fails, or the patcher is cancelled. The old
// version is mapped, since the delta may read from anywhere in it; without a size from the
// manifest nothing bounds the decoder, so such a delta is not applied.
bool RunMappedDelta(ManifestHost* patcher, platform::File& reference, WorkFile& output,
                    const char* target, const uint8_t* data, size_t length, int64_t newSize,
                    DeltaFormat format) {
    platform::FileMapping old;
    if (newSize <= 0 || !old.Map(reference)) {
        LogFormatted(patcher, "Delta data does not fit %s\n", target);
        return false;
    }
    const bool showProgress = newSize > kDeltaProgressThreshold && patcher != nullptr;
    CombineReport report(patcher, showProgress);
    if (showProgress) {
        patcher->NotifyFile(target, kActivityCombining);
        patcher->OnProgress(0, kChannelDelta);
    }
    const ZstdDeltaOutput write = [&](const uint8_t* bytes, size_t size, size_t consumed) {
        if (Cancelled(patcher) || !output.Write(bytes, size)) {
            return false;
        }
        report.PieceCopied();
        report.CommandDone(consumed, length);
        return true;
    };
    const ZstdDeltaResult result = format == DeltaFormat::kApprox
                                       ? DecodeApproxDelta(data, length, old.Data(), old.Size(),
                                                           static_cast<uint64_t>(newSize), write)
                                       : DecodeZstdDelta(data, length, old.Data(), old.Size(),
                                                         static_cast<uint64_t>(newSize), write);
    report.Finish();
    if (result == ZstdDeltaResult::kMalformed) {
        LogFormatted(patcher, "Delta data does not fit %s\n", target);
    }
    if (result != ZstdDeltaResult::kDone || Cancelled(patcher)) {
        return false;
    }
    if (showProgress) {
        patcher->OnProgress(100, kChannelDelta);
    }
    return true;
}

// The patcher's own rebuild. The running executable is never written: the version the delta was
// matched to is duplicated under the other name, which the delta then rebuilds. Running under
// its own name, the patcher is that version and the copy goes to the temporary name; running as
// the temporary copy, the copy is that version and goes over the real executable.
int ApplyDeltaToPatcher(FileNode& node, const std::string& localPath, const char* dir,
                        const uint8_t* data, size_t length) {
    ManifestHost* patcher = node.GetHost();
    LogFormatted(patcher, "Delta patching the patcher...\n");
    if (node.GetLocalName() == nullptr || node.GetTempFilename() == nullptr ||
        strcasecmp(node.GetLocalName(), node.GetTempFilename()) == 0) {
        return kResultDeltaFailed;
    }
    const std::optional<std::string> tempPath = node.TempFilePath(dir);
    if (!tempPath) {
        return kResultDeltaFailed;
    }
    const bool underOwnName = node.IsRunningExecutable(node.GetLocalName());
    const std::string& from = underOwnName ? localPath : *tempPath;
    const std::string& to = underOwnName ? *tempPath : localPath;
    // The running version is only read: the rebuild goes beside the other name and is renamed
    // over it, so that a kill never leaves a cut-off executable.
    LogFormatted(patcher, "Combining delta data from %s into %s\n", from.c_str(), to.c_str());
    // Complete only when the result is proved: a failed rebuild says why in a line of its own.
    if (node.CombineDelta(to.c_str(), data, length, from.c_str(), node.GetMatchedDelta()->format)) {
        LogFormatted(patcher, "Delta patch complete for %s\n", to.c_str());
        return 0;
    }
    return Cancelled(patcher) ? kResultCancelled : kResultDeltaFailed;
}

}  // namespace

std::optional<std::string> DeltaDataPath(const DeltaSource& source, const char* directory) {
    return FilePathIn(directory, TextOrNull(source.name));
}

int DeltaSource::DownloadDelta(ManifestHost* patcher, const char* dir) {
    const std::optional<std::string> path = DeltaDataPath(*this, dir);
    if (!name || !path || patcher == nullptr) {
        return -1;
    }
    EnsureParentDirectory(path->c_str());
    // Never as a reporting download: its failure would stop the whole run, while a delta that
    // cannot be had only means that the whole file is downloaded instead.
    InstallProof proof;
    if (totalSize != 0) {
        proof.size = totalSize;
    }
    int result = patcher->GetToFile({.server = TextOrNull(server),
                                     .port = port,
                                     .remotePath = TextOrNull(remotePath),
                                     .localPath = path->c_str(),
                                     .compressed = compressed,
                                     .downloadSize = downloadSize,
                                     .fileSize = totalSize,
                                     .useTemporary = false,
                                     .reporting = false,
                                     .proof = proof});
    if (result != 0) {
        return result;
    }
    platform::File file;
    if (!file.Open(path->c_str(), "r+b")) {
        return kResultBadFile;
    }
    const int64_t size = file.Size();
    if (totalSize != 0 && (size < 0 || static_cast<uint32_t>(size) != uint32_t(totalSize))) {
        LogFormatted(patcher,
                     "Component filesize verification failed.  Local size %d vs. server size %d\n",
                     static_cast<int>(size < 0 ? 0 : size), totalSize);
        file.Close();
        platform::DeleteFile(path->c_str());
        return kResultBadFile;
    }
    return 0;
}

int FileNode::ApplyDelta(bool patcherFlag, const char* dir) {
    if (matchedDelta_ == nullptr) {
        return kResultDeltaFailed;
    }
    const int downloaded = matchedDelta_->DownloadDelta(host_, dir);
    if (downloaded != 0) {
        return downloaded;
    }
    if (localName_) {
        LogFormatted(host_, "Downloaded Delta file for %s\n", localName_->c_str());
    } else {
        LogFormatted(host_, "Downloaded Delta file\n");
    }

    const std::optional<std::string> target = LocalFilePath(dir);
    const std::optional<std::string> deltaPath = DeltaDataPath(*matchedDelta_, dir);
    if (!target || !deltaPath || matchedDelta_->totalSize < 0) {
        return kResultDeltaFailed;
    }
    const size_t expected = static_cast<size_t>(matchedDelta_->totalSize);
    platform::File deltaFile;
    if (!deltaFile.Open(deltaPath->c_str(), "rb")) {
        return kResultDeltaFailed;
    }
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[expected + 1]);
    if (!data) {
        deltaFile.Close();
        platform::DeleteFile(deltaPath->c_str());
        return kResultDeltaFailed;
    }
    LogFormatted(host_, "Reading in delta data: %s\n", deltaPath->c_str());
    // Only what was really read takes part in the combine.
    const size_t length = deltaFile.Read(data.get(), expected);
    data[length] = 0;
    deltaFile.Close();
    platform::DeleteFile(deltaPath->c_str());
    LogFormatted(host_, "Removing delta data: %s\n", deltaPath->c_str());

    if (!patcherFlag) {
        // The rebuilt file is renamed over the target, which therefore need not be writable.
        LogFormatted(host_, "Combining delta data into %s\n", target->c_str());
        const std::optional<std::string> base =
            deltaFromInstalledLibrary_ ? FilePathIn(dir, kLibraryName) : std::nullopt;
        const bool combined = CombineDelta(target->c_str(), data.get(), length,
                                           base ? base->c_str() : nullptr, matchedDelta_->format);
        if (combined) {
            LogFormatted(host_, "Delta patch complete for %s\n", target->c_str());
            return 0;
        }
        return IsCancelled() ? kResultCancelled : kResultDeltaFailed;
    }
    return ApplyDeltaToPatcher(*this, *target, dir, data.get(), length);
}

namespace {

// A second name for target's old version under a name nobody else uses (a link, or a copy
// where the volume cannot link), journaled so that a killed run's leftover is removed later.
bool MakeReference(WorkJournal& journal, const std::string& root, const char* oldVersion,
                   const char* target, std::string* reference) {
    for (int n = 0; n < kMaxReferenceNames; ++n) {
        std::string name = std::string(target) + kReferenceSuffix;
        if (n > 0) {
            name += std::to_string(n);
        }
        if (platform::LinkFileInside(root.c_str(), oldVersion, name.c_str()) ||
            (platform::LastError() != EEXIST &&
             platform::CopyFileInside(root.c_str(), oldVersion, name.c_str(), true))) {
            journal.Record(JournalRecord::kWorkFile, name);
            *reference = std::move(name);
            return true;
        }
        if (platform::LastError() != EEXIST) {
            return false;
        }
    }
    return false;
}

}  // namespace

bool FileNode::CombineDelta(const char* target, const uint8_t* data, size_t length,
                            const char* oldVersion, DeltaFormat format) {
    // The old version keeps its own name until the new one is complete and proved: the
    // reference is a second name for it, and the new version is written beside the target,
    // checked against the manifest, stamped and renamed over it in one step. Whatever fails, a
    // killed process included, the target holds its old version or the whole new one. The
    // reference shares its data with the target, so it is only ever read and removed.
    const std::string root = ConfinementRootFor(target);
    std::string referencePath;
    if (!MakeReference(host_->Journal(), root, oldVersion != nullptr ? oldVersion : target, target,
                       &referencePath)) {
        return false;
    }
    const InstallProof proof = GetInstallProof();
    // Delta output never grows past the size the manifest gives the new version.
    WorkFile output(host_->Journal(),
                    proof.size >= 0 ? static_cast<uint64_t>(proof.size) : UINT64_MAX,
                    proof.sha256.has_value());
    platform::File reference;
    bool combined =
        platform::OpenFileInside(&reference, root.c_str(), referencePath.c_str(), "rb") &&
        output.Create(target) &&
        (format == DeltaFormat::kZstd || format == DeltaFormat::kApprox
             ? RunMappedDelta(host_, reference, output, target, data, length, proof.size, format)
             : format == DeltaFormat::kCopyInsert &&
                   RunDelta(host_, reference, output, target, data, length)) &&
        output.Close();
    reference.Close();
    if (combined) {
        const ProofResult checked = output.Check(proof);
        if (checked != ProofResult::kMatches) {
            LogFormatted(host_, "The %s of the delta result for %s differs from the manifest's\n",
                         ProofResultText(checked), target);
            combined = false;
        }
    } else if (output.LimitPassed()) {
        LogFormatted(host_, "The delta result for %s grows past its size\n", target);
    }
    combined = combined && output.Install(proof.stampSeconds);
    output.Discard();
    platform::DeleteFileInside(root.c_str(), referencePath.c_str());
    return combined;
}
