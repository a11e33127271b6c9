/*
 * Gives the front end one object to start, stop and query, passing the work to the PatchDriver it
 * owns and answering a fallback value when there is none. A start by Initialize lets another
 * worker finish, replaces server and manifest, then begins a retrieval; scans and patch runs clear
 * the cancelled flag first. Progress comes back through the virtual notifications, whose base
 * versions mostly just answer true. The cancelled flag is shared with the engine's threads: Cancel
 * and destruction raise it, and a patch run that finds it set does not report completion.
 */
#include "patcher/core/patcher.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "patcher/core/patch_driver.h"
#include "patcher/files/file_node.h"
#include "patcher/manifest/digest.h"
#include "patcher/manifest/manifest_document.h"
#include "patcher/signing/release_key.h"
#include "patcher/transfer/downloader.h"
#include "patcher/transfer/staging.h"
#include "platform/file.h"
#include "platform/thread.h"
#include "platform/window.h"

namespace {

constexpr uint32_t kIdleSleepMillis = 10;
// Cache names left behind by earlier runs: "~spatchfile_%d" with these endings, numbers 0-14.
constexpr int kCacheFileNumbers = 15;
constexpr const char* kCacheFileEndings[] = {".xml", ".xml.gz", ".txt", ".txt.gz"};

// A length below 1 takes the whole text and a null text gives an empty string. For "secret",
// length 3 gives "sec", while 0 and 10 both give "secret".
std::string CopyLimited(const char* text, int length) {
    if (text == nullptr) {
        return std::string();
    }
    if (length < 1) {
        return std::string(text);
    }
    // A length beyond the terminating zero stops there instead of reading past the text.
    return std::string(text, strnlen(text, static_cast<size_t>(length)));
}

// Tries 15 numbers with 4 endings, 60 names in all. They carry no directory, so they refer to the
// working directory, and the result of a deletion is ignored. The longest,
// "~spatchfile_14.xml.gz", has 21 characters and fits the buffer.
void DeleteCacheFiles() {
    for (int number = 0; number < kCacheFileNumbers; ++number) {
        for (const char* ending : kCacheFileEndings) {
            char name[64];
            std::snprintf(name, sizeof name, "~spatchfile_%d%s", number, ending);
            platform::DeleteFile(name);
        }
    }
}

}  // namespace

// The driver receives this pointer before any subclass part exists, so its constructor must not
// call the notifications.
Patcher::Patcher() : driver_(std::make_unique<PatchDriver>(this)) {}

// The order matters: the worker goes idle first, then the driver's other threads end while the
// driver they use still exists, and then it is destroyed. The explicit reset puts that destruction
// before the cache files are deleted; left to the member's own destructor, it would come after.
Patcher::~Patcher() {
    WaitUntilIdle();
    if (driver_) {
        driver_->WaitForThreads();
    }
    driver_.reset();
    DeleteCacheFiles();
}

void Patcher::WaitUntilIdle() {
    // Raised before the wait so that running work can see it, and raised even when there is no
    // driver to wait for.
    cancelled_.store(true);
    if (!driver_) {
        return;
    }
    driver_->WaitForWorkerState([this] { return !driver_->IsBusy(); }, false, kIdleSleepMillis);
}

// Unlike WaitUntilIdle this leaves the cancelled flag alone, so the running worker is waited for
// without being told to stop.
void Patcher::WaitForWorkerEnd() {
    driver_->WaitForWorkerState([this] { return !driver_->IsWorkerRunning(); }, false,
                                kIdleSleepMillis);
}

bool Patcher::InitializeWithLogin(const char* host, int port, const char* manifestPath,
                                  const char* userName, const char* password, int flags,
                                  int userNameLength, int passwordLength) {
    if (!driver_) {
        return false;
    }
    // A busy driver keeps the login it has, as the work in progress may be using it; the new name
    // and password are then ignored, though Initialize is still called.
    if (!driver_->IsBusy()) {
        driver_->SetLogin(CopyLimited(userName, userNameLength),
                          CopyLimited(password, passwordLength));
    }
    return Initialize(host, port, manifestPath, flags);
}

void Patcher::SetMirrorServers(std::vector<ServerAddress> mirrors) {
    if (driver_) {
        driver_->SetMirrorServers(std::move(mirrors));
    }
}

bool Patcher::Initialize(const char* host, int port, const char* manifestPath, int flags) {
    if (!driver_) {
        return false;
    }
    // A retrieval already running keeps its host, path and document; the start below then
    // returns at once. Any other worker finishes first, since it may be using the document.
    if (!driver_->IsRetrievalRunning()) {
        WaitForWorkerEnd();
        // A null host or path is passed on as an absent value, which stays distinct from an empty
        // string.
        driver_->SetServer(host != nullptr ? std::optional<std::string>(host) : std::nullopt, port);
        driver_->SetManifestPath(manifestPath != nullptr ? std::optional<std::string>(manifestPath)
                                                         : std::nullopt);
        driver_->ResetManifest();
    }
    return driver_->StartRetrieval(flags);
}

bool Patcher::InitializeFromFile(const char* manifestFile, int flags) {
    if (!driver_) {
        return false;
    }
    // A retrieval in progress is left undisturbed: the file is not even parsed, and the answer is
    // that of StartRetrieval.
    if (driver_->IsRetrievalRunning()) {
        return driver_->StartRetrieval(flags);
    }
    WaitForWorkerEnd();
    // The server is cleared before the file is parsed, so the host is gone even if parsing fails.
    // The manifest is replaced further down, after a successful parse, so a bad file does not
    // reset the earlier one.
    driver_->SetServer(std::nullopt, 0);
    XmlDocument document = manifestFile != nullptr
                               ? ParseManifestFile(manifestFile, kManifestMaxInflatedBytes, nullptr,
                                                   {}, ManifestForm::Model)
                               : nullptr;
    if (!document) {
        ReportError(kResultInitialize, "Error initializing patcher.\n");
        return false;
    }
    // The reset comes before the new document is handed over, so that the retrieval started below
    // finds the parsed one.
    driver_->ResetManifest();
    driver_->SetManifestDocument(std::move(document));
    return driver_->StartRetrieval(flags);
}

bool Patcher::OnWarning(const char*) {
    return true;
}
// The one notification here whose base version answers false. That lets NotifyFile go on to the
// specific notification; an override answering true takes over the event and suppresses it.
bool Patcher::OnFileStatus(const char*, int) {
    return false;
}
bool Patcher::OnFileDownloading(const char*) {
    return true;
}
bool Patcher::OnProductName(const char*) {
    return true;
}
bool Patcher::OnFileDecompressing(const char*) {
    return true;
}
bool Patcher::OnFileDone(const char*) {
    return true;
}

bool Patcher::RequestRestart(const char*, int) {
    // RestartNow reports no result, so the true below says that the request was taken, not that a
    // restart succeeded.
    RestartNow(true);
    return true;
}

bool Patcher::OnSignal() {
    return true;
}
bool Patcher::OnDiskSpaceShort(uint64_t, uint64_t, const char*) {
    return true;
}
bool Patcher::ResetProgress(int, int) {
    return true;
}
bool Patcher::OnProgress(int, int) {
    return true;
}
bool Patcher::OnInternetOpened() {
    return true;
}
bool Patcher::OnRequestSent() {
    return true;
}
bool Patcher::OnFirstData() {
    return true;
}
bool Patcher::OnInitialized(bool) {
    return true;
}
bool Patcher::OnConnectionTypeChanged(int) {
    return true;
}

bool Patcher::NeedsPatch() {
    return driver_ && driver_->NeedsPatch();
}

// The list holds distribution names separated by commas; null or empty stands for the whole tree
// from the root distribution. The same holds for StartScan.
bool Patcher::StartPatchFor(const char* distributionList, int flags) {
    if (!driver_) {
        return false;
    }
    // Clears a cancel left from an earlier run, or this one would end without OnPatchComplete. It
    // must come before the start: clearing the flag afterwards could wipe out a Cancel meant for
    // the new run.
    SetCancelled(false);
    return driver_->StartPatchRun(distributionList, flags);
}

bool Patcher::StartScan(const char* distributionList, int flags) {
    if (!driver_) {
        return false;
    }
    SetCancelled(false);
    return driver_->StartScan(distributionList, flags);
}

bool Patcher::IsBusy() const {
    return driver_ && driver_->IsBusy();
}

bool Patcher::Cancel(int flags) {
    if (driver_) {
        driver_->RequestAbort();
    }
    // Set before OnStop, so an override that asks IsCancelled is told true. OnStop itself may run
    // while the worker is still finishing.
    cancelled_.store(true);
    OnStop();
    // Just the wait bit counts: flags 0x21 waits, flags 0x01 returns at once with the worker
    // possibly still running.
    if ((flags & kFlagWait) == 0 || !driver_) {
        return true;
    }
    // Passes true where WaitUntilIdle passes false: this wait dispatches window messages, so the
    // dialog keeps responding and its handlers may run before Cancel returns.
    driver_->WaitForWorkerState([this] { return !driver_->IsBusy(); }, true, kIdleSleepMillis);
    return true;
}

bool Patcher::SetAutoScan(bool autoScan) {
    if (driver_) {
        driver_->SetAutoScan(autoScan);
    }
    return true;
}

// Without a driver the answer is false and the four outputs are left untouched, so callers should
// set them beforehand.
bool Patcher::GetTransferTotals(uint32_t* downloaded, uint32_t* toDownload, uint32_t* decompressed,
                                uint32_t* toDecompress) const {
    return driver_ &&
           driver_->GetTransferTotals(downloaded, toDownload, decompressed, toDecompress);
}

bool Patcher::SetCancelled(bool cancelled) {
    cancelled_.store(cancelled);
    return true;
}

void Patcher::Log(const char* text, int channel) {
    if (driver_) {
        driver_->Log(text, channel);
    }
}

bool Patcher::NotifyFile(const char* path, int activity) {
    // With no path there is no name to deliver: OnFileStatus gets null, which overrides must
    // accept, its answer is ignored and no specific notification follows.
    if (path == nullptr) {
        OnFileStatus(nullptr, activity);
        return true;
    }
    std::string copy(path);
    // Both separators are made the same so that one search finds the last of either kind:
    // "data\maps/a.dat" gives "a.dat". A path without a separator is used whole, and one ending in
    // a separator gives an empty name.
    for (char& c : copy) {
        if (c == '\\') {
            c = '/';
        }
    }
    const size_t slash = copy.rfind('/');
    const std::string name = slash == std::string::npos ? copy : copy.substr(slash + 1);
    if (OnFileStatus(name.c_str(), activity)) {
        return true;
    }
    switch (activity) {
        case kActivityDownloadStarted:
            OnFileDownloading(name.c_str());
            break;
        case kActivityDecompressing:
            OnFileDecompressing(name.c_str());
            break;
        case kActivityFinished:
            OnFileDone(name.c_str());
            break;
        // Other activities are reported through OnFileStatus alone.
        default:
            break;
    }
    return true;
}

bool Patcher::NotifyFirstData() {
    // The exchange reads and sets the flag in one step, so of two transfers arriving together just
    // one sees false. Nothing here clears it again, so later runs raise no second notification.
    if (!firstDataSent_.exchange(true)) {
        OnFirstData();
    }
    return true;
}

Distribution* Patcher::FindDistribution(const char* name) {
    return driver_ ? driver_->FindDistribution(name) : nullptr;
}

const char* Patcher::GetDistributionPath(const char* name) {
    return driver_ ? driver_->GetDistributionPath(name) : nullptr;
}

const char* Patcher::GetStartDirectory() const {
    return driver_ ? driver_->GetStartDirectory() : nullptr;
}

const char* Patcher::GetServerHost() const {
    return driver_ ? driver_->GetServerHost() : nullptr;
}

// The driver sums what the tree already knows and does not scan first, unlike TotalDownloadSize,
// so the figure is as fresh as the last scan.
uint32_t Patcher::KeptDownloadBytes() {
    return driver_ ? driver_->KeptDownloadBytes() : 0;
}

uint64_t Patcher::GetBytesKept() const {
    return driver_ ? driver_->GetBytesKept() : 0;
}

bool Patcher::OpenSupportLog(const char* path) {
    if (!driver_) {
        return false;
    }
    return driver_->OpenSupportLog(path);
}

int Patcher::GetManifestVersion() const {
    return driver_ ? driver_->GetManifestVersion() : 0;
}

std::string Patcher::ReleaseChangeText(int32_t newerThan) const {
    return driver_ ? driver_->ReleaseChangeText(newerThan) : std::string();
}

int Patcher::GetServerPort() const {
    // Here the fallback is -1, because 0 is the port that InitializeFromFile stores when there is
    // no server.
    return driver_ ? driver_->GetServerPort() : -1;
}

// More than a getter: the driver scans the listed distributions before adding up their sizes, so a
// call can take time.
int Patcher::TotalDownloadSize(const char* distributionList, int flags) {
    return driver_ ? static_cast<int>(driver_->TotalDownloadSize(distributionList, flags)) : 0;
}

int Patcher::GetToFile(const char* server, int port, const char* remotePath, const char* localPath,
                       int compressed, int downloadSize, int fileSize, bool useTemporary,
                       bool reporting) {
    return driver_ ? driver_->GetToFile(server, port, remotePath, localPath, compressed,
                                        downloadSize, fileSize, useTemporary, reporting)
                   : 0;
}

int Patcher::GetToMemory(char* buffer, uint32_t capacity, const char* server, int port,
                         const char* remotePath, int compressed) {
    return driver_ ? driver_->GetToMemory(buffer, capacity, server, port, remotePath, compressed)
                   : 0;
}

std::unique_ptr<char[]> Patcher::DownloadToMemory(uint32_t size, const char* server, int port,
                                                  const char* remotePath, int compressed) {
    const std::optional<std::string> text =
        driver_ ? driver_->DownloadToMemory(size, server, port, remotePath, compressed)
                : std::nullopt;
    // A missing driver and a failed download both end here, so null does not tell the caller which
    // it was.
    if (!text) {
        return nullptr;
    }
    // Zeroed: the text is zero-terminated, and it is shorter than size.
    auto buffer = std::make_unique<char[]>(size);
    // Relies on the driver returning fewer than size bytes: 9 bytes of text need a size of at
    // least 10 for a zero to follow. The caller owns the buffer and is not told the text's length.
    std::memcpy(buffer.get(), text->data(), text->size());
    return buffer;
}

void Patcher::RegisterPatcherUpdate(const char* newExecutable, const char* target) {
    if (driver_) {
        driver_->RegisterPatcherUpdate(newExecutable, target);
    }
}

void Patcher::RestartNow(bool exitFlag) {
    if (driver_) {
        driver_->RestartNow(exitFlag);
    }
}

void Patcher::CopyPatcherFile(const char* source, const char* destination, bool wait) {
    if (driver_) {
        driver_->CopyPatcherFile(source, destination, wait);
    }
}

bool Patcher::RefreshTimeEstimate() {
    return driver_ && driver_->RefreshTimeEstimate();
}

TransferEstimator* Patcher::GetTransferEstimator() {
    return driver_ ? driver_->GetTransferEstimator() : nullptr;
}

int Patcher::GetConnectionType() const {
    return driver_ ? driver_->GetConnectionType() : 0;
}

bool Patcher::FileCopy(const char* source, const char* destination, int64_t expectedSize) {
    return driver_ && driver_->FileCopy(source, destination, expectedSize);
}

// Counts one more file as checked and reports the share in whole percent, rounded down: the third
// of 8 files gives 37. False means there was nothing to check or no driver.
bool Patcher::ScanProgressStep() {
    return driver_ && driver_->ScanProgressStep();
}

std::optional<std::string> Patcher::GetTopFileSha256(const char* localName) const {
    const Distribution* top = driver_ ? driver_->GetTopDistribution() : nullptr;
    // Absent means that no tree exists to look in, whereas the empty string returned further down
    // means that the tree gave no digest for the name.
    if (top == nullptr || top->GetNode() == nullptr) {
        return std::nullopt;
    }
    // Looks at the direct children of the top node and does not descend, so a file of the same
    // name in a subdirectory is not found.
    for (const ManifestNode* node = top->GetNode()->GetFirstChild(); node != nullptr;
         node = node->GetNextSibling()) {
        // Children that are not files give null here and are passed over.
        const auto* file = dynamic_cast<const FileNode*>(node);
        const char* name = file != nullptr ? file->GetLocalName() : nullptr;
        if (name != nullptr && localName != nullptr && strcasecmp(name, localName) == 0) {
            // The first match ends the search even if it has no SHA-256. A null localName matches
            // nothing and ends in the empty string below.
            return file->GetSha256().value_or(std::string());
        }
    }
    return std::string();
}

bool Patcher::HasBuiltInReleaseKey() {
    return !kReleasePublicKey.empty();
}

bool Patcher::FileMatchesDigest(const char* expectedHex, bool required, const char* path) {
    return DigestAllowsFile(expectedHex, required, path);
}

FailureCause Patcher::GetFailureCause() const {
    return driver_ ? driver_->GetFailureCause() : FailureCause{};
}

uint64_t Patcher::SpaceNeededForPatch() {
    // The null list stands for the whole tree. The driver adds the total size, the largest extra
    // space needed and a fixed margin; the check at the start of a download phase uses the same
    // sum, so both agree for a full run.
    return driver_ ? driver_->SpaceNeededForPatch(nullptr) : 0;
}

uint32_t Patcher::CheckLimitMillis() {
    return Downloader::GetCheckLimits().wholeMillis;
}

uint64_t Patcher::FreeDiskSpace(const char* directory) {
    return GetFreeDiskSpace(directory);
}

std::string Patcher::DiskSpaceShortAdvice(uint64_t available, uint64_t needed) {
    // Uses the same arguments as the download phase's own check, so the wording equals the text
    // given to OnDiskSpaceShort for the same figures.
    return DiskSpaceShortText(available, needed, false);
}
