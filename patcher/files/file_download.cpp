// Download and install of one file that the scan found out of date: the matched delta first,
// else the whole file through the download layer, each proved against the manifest and stamped
// before it replaces the target; then the node marked current. The running patcher executable is
// installed under its temporary name and handed to the self-update.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "patcher/files/file_node.h"
#include "patcher/files/file_ops_local.h"
#include "patcher/files/whole_file_queue.h"
#include "patcher/manifest/manifest_host.h"
#include "patcher/transfer/downloader.h"
#include "patcher/transfer/staging.h"
#include "platform/confine.h"
#include "platform/error.h"
#include "platform/file.h"

namespace {

// An installed file that cannot be opened: reported once, and the run should be repeated.
int BadFile(ManifestHost* patcher, const char* path) {
    LogFormatted(patcher, "----- Could not open file %s, patcher should be rerun.\n", path);
    if (patcher != nullptr) {
        patcher->ReportError(kResultBadFile, "Error: Bad File.  Please redownload this file.\n");
    }
    return kResultBadFile;
}

// The matched delta applied; its result was proved against the manifest before it replaced the
// target. False sends the caller to the whole-file download.
bool InstallDelta(FileNode& node, bool patcherFlag, const char* dir) {
    return node.ApplyDelta(patcherFlag, dir) == 0;
}

void ReportCancelled(ManifestHost* patcher, const FileNode& node) {
    char text[512];
    std::snprintf(text, sizeof text, "Download cancelled at file %s\n", node.GetLocalName());
    patcher->ReportError(kResultCancelled, text);
}

int DownloadWholeFile(FileNode& node, const char* target) {
    ManifestHost* patcher = node.GetHost();
    if (patcher == nullptr) {
        return -1;
    }
    EnsureParentDirectory(target);
    const int result = patcher->GetToFile({.server = node.GetServer(),
                                           .port = node.GetPort(),
                                           .remotePath = node.GetRemotePath(),
                                           .localPath = target,
                                           .compressed = node.GetCompressed(),
                                           .downloadSize = node.GetFileDownloadSize(),
                                           .fileSize = node.GetTotalSize(),
                                           .useTemporary = true,
                                           .reporting = true,
                                           .proof = node.GetInstallProof()});
    if (result == kResultCancelled) {
        ReportCancelled(patcher, node);
    }
    return result;
}

}  // namespace

int FileNode::Download(uint32_t flags, Distribution* context, const char* dir) {
    const bool parallel = queue_ != nullptr && queue_->IsParallel();
    // Reached again (a distribution listed twice) while its download runs beside the walk: that
    // download ends first, and the node is then looked at as it stands.
    if (parallel && inFlight_) {
        if (const int stop = queue_->Drain()) {
            return stop;
        }
    }
    const std::optional<std::string> localPath = LocalFilePath(dir);
    const std::optional<std::string> tempPath = TempFilePath(dir);
    if (IsDelete() || !NeedsUpdate(context, flags)) {
        return 0;
    }

    // Only a plain whole file may download beside the walk. A delta rebuilds from the old
    // version through fixed names and may fall back to the whole file; the patcher's own file
    // registers a self-update; a restart file asks the front end to stop: all of these keep
    // their place in the walk, with nothing in flight around them.
    const std::string& executable = RunningExecutableName();
    const bool ownFile = MatchesExecutableName(GetLocalName(), executable) ||
                         MatchesExecutableName(GetTempFilename(), executable);
    const bool beside = parallel && !ownFile && !restart_ && !deltaAvailable_ && localPath &&
                        GetRemotePath() != nullptr;
    if (parallel) {
        const int stop = beside ? queue_->WaitForRoom(*localPath) : queue_->Drain();
        if (stop != 0) {
            return StoppedBeforeStart(stop);
        }
    }
    LogFormatted(host_, "Downloading %s\n", GetLocalName());
    if (beside) {
        return DownloadBesideWalk(context, dir, *localPath);
    }

    // Running under its own name the patcher cannot replace itself: the new version goes to the
    // temporary name. Running as that temporary copy, it writes the real executable, and the
    // size check and the stamp then look at that file, not at the running copy.
    const bool intoTemporary = IsRunningExecutable(GetLocalName());
    bool patcherFlag = intoTemporary;
    if (intoTemporary) {
        if (host_ != nullptr && tempPath && localPath) {
            host_->RegisterPatcherUpdate(tempPath->c_str(), localPath->c_str());
        }
    } else {
        patcherFlag = IsRunningExecutable(GetTempFilename());
        if (patcherFlag && host_ != nullptr && localPath) {
            host_->RegisterPatcherUpdate(localPath->c_str(), nullptr);
        }
    }
    const std::optional<std::string>& target = intoTemporary ? tempPath : localPath;
    if (!target) {
        return BadFile(host_, GetLocalName());
    }

    if (!(deltaAvailable_ && InstallDelta(*this, patcherFlag, dir))) {
        const int result = DownloadWholeFile(*this, target->c_str());
        if (result != 0) {
            return result;
        }
    }
    return FinishInstall(dir, context, target->c_str(), intoTemporary, patcherFlag);
}

int FileNode::DownloadBesideWalk(Distribution* context, const char* dir,
                                 const std::string& target) {
    if (host_ == nullptr) {
        return -1;
    }
    EnsureParentDirectory(target.c_str());
    WholeFileJob job{.node = this,
                     .context = context,
                     .dir = dir != nullptr ? dir : "",
                     .server = GetServer() != nullptr ? GetServer() : "",
                     .port = GetPort(),
                     .remotePath = GetRemotePath(),
                     .target = target,
                     .compressed = GetCompressed(),
                     .downloadSize = GetFileDownloadSize(),
                     .fileSize = GetTotalSize(),
                     .proof = GetInstallProof()};
    inFlight_ = true;
    if (const int stop = queue_->Start(std::move(job))) {
        inFlight_ = false;
        return StoppedBeforeStart(stop);
    }
    return 0;
}

int FileNode::FinishWholeFile(int result, const WholeFileJob& job) {
    inFlight_ = false;
    if (result == kResultCancelled) {
        return StoppedBeforeStart(result);
    }
    if (result != 0) {
        return result;
    }
    return FinishInstall(job.dir.c_str(), job.context, job.target.c_str(), false, false);
}

int FileNode::StoppedBeforeStart(int stopResult) {
    if (stopResult == kResultCancelled && host_ != nullptr && queue_->TakeCancelReport()) {
        ReportCancelled(host_, *this);
    }
    return stopResult;
}

// Size, CRC-32 and stamp were settled before the new version took the target's name.
int FileNode::FinishInstall(const char* dir, Distribution* context, const char* target,
                            bool intoTemporary, bool patcherFlag) {
    if (!GetLocalFileSize(dir, &localSize_, intoTemporary)) {
        return BadFile(host_, target);
    }
    ClearNeedsUpdate(context);
    localCrc_ = crc_;

    if (restart_ && host_ != nullptr && host_->RequestRestart(target, patcherFlag ? 1 : 0)) {
        host_->OnStop();
    }
    return 0;
}

bool FileNode::RemoveDeleted(const char*) {
    if (!IsRemovalPending()) {
        removalPath_.reset();
        return true;
    }
    const std::unique_ptr<std::string> path = std::move(removalPath_);
    // The path the scan found inside the game directory, walked from it without following links.
    if (platform::DeleteRegularFileInside("", path->c_str())) {
        LogFormatted(host_, "Removed %s: the new version no longer has it\n", path->c_str());
        return true;
    }
    const int error = platform::LastError();
    if (error == ENOENT) {
        return true;
    }
    char text[256];
    std::snprintf(text, sizeof text,
                  "Warning: %s could not be removed (%s); it stays on the disk\n", path->c_str(),
                  std::strerror(error));
    LogFormatted(host_, "%s", text);
    if (host_ != nullptr) {
        host_->OnWarning(text);
    }
    return false;
}
