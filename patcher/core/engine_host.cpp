// The driver as the host of the levels below it: what the transfer code, the manifest tree and
// the file entries ask for goes to the Downloader, to the staging helpers or to the patcher.
#include <cctype>
#include <cstring>

#include "patcher/core/patch_driver.h"
#include "patcher/core/patcher.h"
#include "patcher/files/file_node.h"
#include "patcher/transfer/staging.h"
#include "patcher/transfer/transfer_estimator.h"

int PatchDriver::GetToFile(const char* server, int port, const char* remotePath,
                           const char* localPath, int compressed, int downloadSize, int fileSize,
                           bool useTemporary, bool reporting) {
    return downloader.GetToFile({.server = server,
                                 .port = port,
                                 .remotePath = remotePath,
                                 .localPath = localPath,
                                 .compressed = compressed,
                                 .downloadSize = downloadSize,
                                 .fileSize = fileSize,
                                 .useTemporary = useTemporary,
                                 .reporting = reporting,
                                 .proof = {}});
}

int PatchDriver::GetToMemory(char* buffer, uint32_t capacity, const char* server, int port,
                             const char* remotePath, int compressed) {
    std::string body;
    const int result =
        downloader.GetToMemory(&body, capacity, server, port, remotePath, compressed);
    if (capacity == 0) {
        return result;
    }
    if (result != kResultOk) {
        std::memset(buffer, 0, capacity);  // a failed download leaves the buffer all zeros
        return result;
    }
    std::memcpy(buffer, body.data(), body.size());  // the body leaves room for its terminator
    buffer[body.size()] = '\0';
    return result;
}

std::optional<std::string> PatchDriver::DownloadToMemory(uint32_t size, const char* server,
                                                         int port, const char* remotePath,
                                                         int compressed) {
    return downloader.DownloadToMemory(size, server, port, remotePath, compressed);
}

bool PatchDriver::FileCopy(const char* source, const char* destination, int64_t expectedSize) {
    return ::FileCopy(*this, *transferEstimator, source, destination, expectedSize);
}

bool PatchDriver::EstimateCompletion(int64_t* completionTime) {
    return downloader.EstimateCompletion(completionTime);
}

bool PatchDriver::RefreshTimeEstimate() {
    return downloader.RefreshTimeEstimate();
}

void PatchDriver::ReportOverallProgress() {
    downloader.ReportOverallProgress();
}

bool PatchDriver::NotifyFile(const char* path, int activity) {
    return patcher->NotifyFile(path, activity);
}

bool PatchDriver::NotifyFirstData() {
    return patcher->NotifyFirstData();
}

bool PatchDriver::ResetProgress(int maximum, int channel) {
    return patcher->ResetProgress(maximum, channel);
}

bool PatchDriver::OnProgress(int percent, int channel) {
    return patcher->OnProgress(percent, channel);
}

bool PatchDriver::ReportError(int code, const char* text) {
    return patcher->ReportError(code, text);
}

void PatchDriver::NoteFailureCause(const FailureCause& cause) {
    platform::MutexLock lock(failureCauseLock);
    failureCause = cause;
}

FailureCause PatchDriver::GetFailureCause() const {
    platform::MutexLock lock(failureCauseLock);
    return failureCause;
}

bool PatchDriver::OnDiskSpaceShort(uint64_t freeBytes, uint64_t neededBytes, const char* text) {
    return patcher->OnDiskSpaceShort(freeBytes, neededBytes, text);
}

bool PatchDriver::OnTimeEstimate(int64_t completionTime, int secondsLeft) {
    return patcher->OnTimeEstimate(completionTime, secondsLeft);
}

bool PatchDriver::OnInternetOpened() {
    return patcher->OnInternetOpened();
}

bool PatchDriver::OnRequestSent() {
    return patcher->OnRequestSent();
}

bool PatchDriver::IsCancelled() const {
    return patcher->IsCancelled();
}

bool PatchDriver::OnWarning(const char* text) {
    return patcher->OnWarning(text);
}

bool PatchDriver::OnStop() {
    return patcher->OnStop();
}

bool PatchDriver::RequestRestart(const char* path, int patcherFlag) {
    return patcher->RequestRestart(path, patcherFlag);
}

void PatchDriver::StopAfterFailure() {
    CloseOut();
    patcher->OnStop();
    patcher->SetCancelled(true);
}

std::unique_ptr<ManifestNode> PatchDriver::CreateFileNode() {
    auto node = std::make_unique<FileNode>();
    node->SetWholeFileQueue(&parallelDownloads);
    return node;
}

namespace {

// Names on the player's disk ignore letter case, as on the system the game comes from.
std::string FoldedPath(const std::string& path) {
    std::string folded = path;
    for (char& c : folded) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return folded;
}

}  // namespace

void PatchDriver::NoteInstalledPath(const std::string& path) {
    installedPaths.insert(FoldedPath(path));
}

bool PatchDriver::IsInstalledPath(const std::string& path) const {
    return installedPaths.count(FoldedPath(path)) > 0;
}
