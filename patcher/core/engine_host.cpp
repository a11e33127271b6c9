// The driver as the host of the levels below it: what the transfer code, the manifest tree and
// the file entries ask for goes to the Downloader, to the staging helpers or to the patcher.
#include <cctype>
#include <cstring>

#include "patcher/core/patch_driver.h"
#include "patcher/core/patcher.h"
#include "patcher/files/file_node.h"
#include "patcher/transfer/staging.h"
#include "patcher/transfer/transfer_estimator.h"

// Most methods here pass their arguments on unchanged and hand back the answer, so the lower
// levels need to know only the driver. The driver adds work of its own in a few places: it fills a
// caller's fixed buffer from a downloaded string, keeps the last failure cause under a lock, runs
// the stop sequence after a failure, and remembers installed paths in folded form.
int PatchDriver::GetToFile(const char* server, int port, const char* remotePath,
                           const char* localPath, int compressed, int downloadSize, int fileSize,
                           bool useTemporary, bool reporting) {
    return downloader_.GetToFile({.server = server,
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

// Downloads into a string first and copies to the caller's buffer only on success, so buffer must
// hold capacity bytes. The body's length is not handed back: a caller that reads the buffer as
// text sees it end at the first zero byte.
int PatchDriver::GetToMemory(char* buffer, uint32_t capacity, const char* server, int port,
                             const char* remotePath, int compressed) {
    std::string body;
    const int result =
        downloader_.GetToMemory(&body, capacity, server, port, remotePath, compressed);
    // With no capacity the buffer is never touched, so it may be null; the result code is the
    // whole answer.
    if (capacity == 0) {
        return result;
    }
    if (result != kResultOk) {
        std::memset(buffer, 0, capacity);  // a failed download leaves the buffer all zeros
        return result;
    }
    // With a capacity of 16, for example, the body may have at most 15 bytes, which puts the
    // terminator at index 15.
    std::memcpy(buffer, body.data(), body.size());  // the body leaves room for its terminator
    buffer[body.size()] = '\0';
    return result;
}

std::optional<std::string> PatchDriver::DownloadToMemory(uint32_t size, const char* server,
                                                         int port, const char* remotePath,
                                                         int compressed) {
    return downloader_.DownloadToMemory(size, server, port, remotePath, compressed);
}

bool PatchDriver::FileCopy(const char* source, const char* destination, int64_t expectedSize) {
    // The leading :: selects the free function; without it the name would find this member.
    // Passing *this lets the copy call back into the driver as its host.
    return ::FileCopy(*this, *transferEstimator_, source, destination, expectedSize);
}

bool PatchDriver::EstimateCompletion(int64_t* completionTime) {
    return downloader_.EstimateCompletion(completionTime);
}

bool PatchDriver::RefreshTimeEstimate() {
    return downloader_.RefreshTimeEstimate();
}

void PatchDriver::ReportOverallProgress() {
    downloader_.ReportOverallProgress();
}

bool PatchDriver::NotifyFile(const char* path, int activity) {
    return patcher_->NotifyFile(path, activity);
}

bool PatchDriver::NotifyFirstData() {
    return patcher_->NotifyFirstData();
}

bool PatchDriver::ResetProgress(int maximum, int channel) {
    return patcher_->ResetProgress(maximum, channel);
}

bool PatchDriver::OnProgress(int percent, int channel) {
    return patcher_->OnProgress(percent, channel);
}

bool PatchDriver::ReportError(int code, const char* text) {
    return patcher_->ReportError(code, text);
}

// A later cause replaces an earlier one. The lock keeps a reader on another thread from seeing a
// half-written cause.
void PatchDriver::NoteFailureCause(const FailureCause& cause) {
    platform::MutexLock lock(failureCauseLock_);
    failureCause_ = cause;
}

// Returns a copy made under the lock, so a later NoteFailureCause does not change what the caller
// holds.
FailureCause PatchDriver::GetFailureCause() const {
    platform::MutexLock lock(failureCauseLock_);
    return failureCause_;
}

bool PatchDriver::OnDiskSpaceShort(uint64_t freeBytes, uint64_t neededBytes, const char* text) {
    return patcher_->OnDiskSpaceShort(freeBytes, neededBytes, text);
}

bool PatchDriver::OnTimeEstimate(int64_t completionTime, int secondsLeft) {
    return patcher_->OnTimeEstimate(completionTime, secondsLeft);
}

bool PatchDriver::OnInternetOpened() {
    return patcher_->OnInternetOpened();
}

bool PatchDriver::OnRequestSent() {
    return patcher_->OnRequestSent();
}

bool PatchDriver::IsCancelled() const {
    return patcher_->IsCancelled();
}

bool PatchDriver::OnWarning(const char* text) {
    return patcher_->OnWarning(text);
}

bool PatchDriver::OnStop() {
    return patcher_->OnStop();
}

bool PatchDriver::RequestRestart(const char* path, int patcherFlag) {
    return patcher_->RequestRestart(path, patcherFlag);
}

// Closes out before the patcher hears of the stop, and sets the cancelled flag last. OnStop's
// answer is ignored, so it cannot prevent the cancellation.
void PatchDriver::StopAfterFailure() {
    CloseOut();
    patcher_->OnStop();
    patcher_->SetCancelled(true);
}

std::unique_ptr<ManifestNode> PatchDriver::CreateFileNode() {
    auto node = std::make_unique<FileNode>();
    // The node gets a pointer to the driver's own queue, so the driver must outlive it. The call
    // comes before the return converts the pointer to its base type.
    node->SetWholeFileQueue(&parallelDownloads_);
    return node;
}

namespace {

// Names on the player's disk ignore letter case, as on the system the game comes from.
std::string FoldedPath(const std::string& path) {
    std::string folded = path;
    for (char& c : folded) {
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF, which bytes above 127 become where char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return folded;
}

}  // namespace

// Stored folded, so the look-up must fold too: "Data/Pack1.DAT" is kept as "data/pack1.dat". Only
// letter case is evened out; "data//pack1.dat" would count as another path.
void PatchDriver::NoteInstalledPath(const std::string& path) {
    installedPaths_.insert(FoldedPath(path));
}

bool PatchDriver::IsInstalledPath(const std::string& path) const {
    return installedPaths_.count(FoldedPath(path)) > 0;
}
