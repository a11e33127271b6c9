// patcher/core/patch_driver.h: PatchDriver (the engine's state, owned by one Patcher),
// WorkerRequest (the parameters of one worker run) and WorkerThread (the thread object used for
// the worker and the self-copy). The dialog thread starts runs and waits; the worker runs one
// mode at a time; download threads and the copy thread report back through the patcher.
// The fields are grouped by the thread that owns them, each group headed by its rule. The
// driver owns the manifest document, the top distribution, the change lists, both threads, the
// log channels, the transfer estimator and the Downloader, and is the host (ManifestHost) that
// the levels below it report through.
#pragma once

#include <libxml/tree.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "patcher/core/parallel_downloads.h"
#include "patcher/core/patch_log.h"
#include "patcher/core/patcher.h"
#include "patcher/core/release_check.h"
#include "patcher/install/install.h"
#include "patcher/manifest/change_list.h"
#include "patcher/manifest/distribution.h"
#include "patcher/manifest/manifest_document.h"
#include "patcher/manifest/manifest_host.h"
#include "patcher/signing/release_key.h"
#include "patcher/transfer/downloader.h"
#include "platform/thread.h"

class PatchDriver;

// What one worker run does.
enum class WorkerMode : int {
    Retrieval = 0,  // fetch and validate the manifest, then scan when auto-scan is on
    Patch = 1,      // download phase, then close-out
    Scan = 4,       // scan phase only
};

constexpr int kConnectionTypeCount = 4;

// Parameters of the current worker run. One per driver, rewritten by each start on the dialog
// thread while no worker runs; the worker only reads it.
struct WorkerRequest {
    Patcher* patcher = nullptr;
    PatchDriver* driver = nullptr;
    WorkerMode mode = WorkerMode::Retrieval;
    char distributionList[256] = {};       // names separated by ","; empty means all
    Distribution* distribution = nullptr;  // top distribution made by the last retrieval start
    int flags = 0;
};

// One operating-system thread at a time. Start, Wait and CloseHandle belong to the owning thread.
class WorkerThread {
  public:
    using Entry = uint32_t (*)(void* argument);

    explicit WorkerThread(int priority = platform::kThreadPriorityNormal);
    ~WorkerThread();  // waits for a thread still running
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // A non-null entry or argument replaces the stored one. False while a handle is held (a
    // thread was started and its handle not yet closed) or when the thread cannot be created.
    bool Start(Entry entry, void* argument);
    void SetPriority(int priority);
    // Waits without limit for the thread to end; its exit code, or -1 without a handle.
    int Wait();
    // Releases the handle of a thread. A thread still running is waited for first, so that two
    // bodies never run at once on one WorkerThread. Called from the thread's own body it does
    // nothing and answers false (the owner releases the handle later).
    bool CloseHandle();
    bool HasHandle() const { return thread_ != nullptr; }
    uint32_t GetThreadId() const { return threadId_; }
    // True on the thread that this object started.
    bool IsCurrentThread() const;

  private:
    std::unique_ptr<platform::Thread> thread_;
    uint32_t threadId_ = UINT32_MAX;
    Entry entry_ = nullptr;
    void* argument_ = nullptr;
    int priority_;
};

class PatchDriver final : public ManifestHost {
  public:
    explicit PatchDriver(Patcher* owner);
    // The patcher waits until IsBusy() is false before destroying the driver.
    ~PatchDriver();
    // Joins the worker (which may still be returning after clearing worker running) and then,
    // at the highest priority, a running self-copy. The patcher calls this before it destroys
    // the driver, while the copy can still log through it.
    void WaitForThreads();
    PatchDriver(const PatchDriver&) = delete;
    PatchDriver& operator=(const PatchDriver&) = delete;

    // --- Run control (patch_driver.cpp) -------------------------------------------------------
    // Starts manifest retrieval (worker mode 0). True, or with kFlagWait the initialised flag
    // after waiting.
    bool StartRetrieval(int flags);
    // Mode 4. Blocks while a worker runs; false when not initialised or the worker won't start.
    bool StartScan(const char* list, int flags);
    // Mode 1. False when not initialised, a patch run is active, or the worker won't start.
    bool StartPatchRun(const char* list, int flags);
    bool IsBusy() const { return workerRunning_.load() || patchRunning_.load(); }
    // Dialog thread: while the worker runs, dispatch at most 5 window messages every 10 ms;
    // returns as soon as the worker ends.
    void WaitForWorker();
    // Blocks until done() answers true, woken at once when the worker starts or ends and
    // otherwise every pumpMillis; with pump, dispatches at most 5 of the calling thread's window
    // messages each time it wakes. done must only read flags.
    void WaitForWorkerState(const std::function<bool()>& done, bool pump, uint32_t pumpMillis);
    // Raises the abort flag and the patcher's cancelled flag and stops the downloads in flight;
    // the running mode notices them.
    void RequestAbort();
    // Sets worker running; ends the process with code 0 when an exit has been requested.
    void SetWorkerRunning(bool running);
    // Sets retrieval running; clearing it changes back to the saved directory.
    void EndRetrieval(bool running);
    // The worker's body; argument is the WorkerRequest.
    static uint32_t WorkerMain(void* argument);
    const char* GetStartDirectory() const override { return startDirectory_; }
    bool VerifiesEveryFile() const override { return verifyEveryFile_; }
    void NoteInstalledPath(const std::string& path) override;
    bool IsInstalledPath(const std::string& path) const override;

    // --- Patch log (patch_log.cpp) ------------------------------------------------------------
    // One line "Patcher: <text>" on the channel when it has a file and is enabled.
    void Log(const char* text, int channel) override;
    // Opens a channel on a file ("w" truncates, "a" appends) and enables it. False when the
    // file cannot be opened.
    bool OpenLogChannel(int channel, const char* path, const char* mode);
    void EnableLogChannel(int channel, bool enabled);
    // Channel 0 on path (unless it is open already: the environment named a file), appended
    // to, and a header line naming this process. False when it cannot be opened.
    bool OpenSupportLog(const char* path);

    // --- Manifest retrieval and validation (patcher/core/retrieval*.cpp) ----------------------
    bool RetrieveManifest(WorkerRequest* request);
    bool ValidateManifest();
    // The lowest type still possible; else the lowest not yet tried; else -1.
    int NextConnectionType();
    // Accepts 0 to 3 only.
    void SetConnectionType(int type);
    int GetConnectionType() const override { return connectionType_.load(); }
    void SetProductRoot(const char* rootText);
    bool CreateProductRoot();
    bool LoadChangeLog(xmlNode* changesElement);
    void InsertChangeEntry(int kind, int32_t version, const std::string& text);
    const std::string* KnownChangeText(const std::string& key) const override;
    void KeepChangeText(const std::string& key, const std::string& text) override;
    // The normal change texts of the versions above newerThan, newest first, a blank line
    // between two; empty when there is none. While no worker runs.
    std::string ReleaseChangeText(int32_t newerThan) const;
    int GetManifestVersion() const { return manifestVersion_; }
    const char* GetServerHost() const override {
        return serverHost_ ? serverHost_->c_str() : nullptr;
    }
    int GetServerPort() const override { return port_; }

    // --- Phases (phases.cpp) ------------------------------------------------------------------
    uint32_t CountPending(const char* list, int flags);
    uint32_t TotalSize(const char* list, int flags);
    uint32_t TotalDownloadSize(const char* list, int flags);
    // Of the whole download, the bytes earlier runs kept (found by the last scan), which a
    // patch run will not fetch again.
    uint32_t KeptDownloadBytes();
    uint64_t LargestSpaceNeeded(const char* list, int flags);
    // What a patch run of the listed distributions needs free on the game's disk: every file's
    // size, the largest single file again (its work file beside the old version), and a margin.
    uint64_t SpaceNeededForPatch(const char* list);
    void RefreshTotals();
    bool SelectDistributions(const char* list, bool value);
    void ScanPhase(const char* list, int flags);
    void RescanPhase(const char* list, int flags);
    void DownloadPhase(const char* list);
    void CloseOut();
    // The close-out request of a distribution, then of its next sibling and first child.
    void SendAuthClose(Distribution* distribution);
    bool NeedsPatch();
    // When files to check is above 0: one more file done and OnProgress(done*100/total, 0).
    bool ScanProgressStep() override;

    // --- Distributions (distribution_lookup.cpp) ----------------------------------------------
    Distribution* FindDistribution(const char* name);
    // The named distribution's local path; the product root without a name or a match.
    const char* GetDistributionPath(const char* name) override;

    // --- Downloads: forwarded to the Downloader (engine_host.cpp) -----------------------------
    int GetToFile(const DownloadRequest& request) override {
        return downloader_.GetToFile(request);
    }
    int GetToFile(const char* server, int port, const char* remotePath, const char* localPath,
                  int compressed, int downloadSize, int fileSize, bool useTemporary,
                  bool reporting);
    int GetToMemory(char* buffer, uint32_t capacity, const char* server, int port,
                    const char* remotePath, int compressed);
    std::optional<std::string> DownloadToMemory(uint32_t size, const char* server, int port,
                                                const char* remotePath, int compressed) override;
    // Copies the four byte counters (patch_driver.cpp).
    bool GetTransferTotals(uint32_t* downloaded, uint32_t* toDownload, uint32_t* decompressed,
                           uint32_t* toDecompress) const;
    // Copies a finished temporary file over its target, reporting channel 7 progress.
    bool FileCopy(const char* source, const char* destination, int64_t expectedSize) override;
    bool EstimateCompletion(int64_t* completionTime);
    bool RefreshTimeEstimate() override;
    void ReportOverallProgress();
    TransferEstimator* GetTransferEstimator() override { return transferEstimator_.get(); }

    // --- Notifications: forwarded to the patcher (engine_host.cpp) ----------------------------
    bool NotifyFile(const char* path, int activity) override;
    bool NotifyFirstData() override;
    bool ResetProgress(int maximum, int channel) override;
    bool OnProgress(int percent, int channel) override;
    bool ReportError(int code, const char* text) override;
    bool OnDiskSpaceShort(uint64_t freeBytes, uint64_t neededBytes, const char* text) override;
    bool OnTimeEstimate(int64_t completionTime, int secondsLeft) override;
    bool OnInternetOpened() override;
    bool OnRequestSent() override;
    void OnBytesKept(uint64_t bytes) override { bytesKept_.fetch_add(bytes); }
    uint64_t GetBytesKept() const { return bytesKept_.load(); }
    bool IsCancelled() const override;
    bool OnWarning(const char* text) override;
    bool OnStop() override;
    bool RequestRestart(const char* path, int patcherFlag) override;
    // Close-out requests, then OnStop and the cancelled flag.
    void StopAfterFailure() override;
    // Keeps the cause of the failure last reported (any thread); a start clears it.
    void NoteFailureCause(const FailureCause& cause) override;
    FailureCause GetFailureCause() const;
    const FailureCause& LastMemoryCause() const { return downloader_.LastMemoryCause(); }
    std::unique_ptr<ManifestNode> CreateFileNode() override;
    WorkJournal& Journal() override { return workJournal_; }

    // --- Self-update (self_update.cpp) --------------------------------------------------------
    void GetOwnExecutableName(char* out, size_t size);
    void ParseCommandLine();
    void AppendArgument(const char* token);
    void RegisterPatcherUpdate(const char* newExecutable, const char* target) override;
    void SetPatcherDigest(const char* sha256) override;
    // Whether the registered new patcher may be started: its bytes match the manifest's
    // SHA-256, or (unverified builds only) the manifest gives none. Reports a refusal.
    bool NewPatcherMatchesDigest();
    bool RequiresDigests() const override { return releaseVerified_; }
    void CopyPatcherFile(const char* source, const char* destination, bool wait) override;
    void RestartNow(bool exitFlag);

    // --- Accessors for the patcher and the driver's own helpers -------------------------------
    // The setters below are for the dialog thread while no worker runs (see the groups below).
    Patcher* GetPatcher() const { return patcher_; }
    Distribution* GetTopDistribution() const { return topDistribution_.get(); }
    const char* GetManifestPath() const { return manifestPath_ ? manifestPath_->c_str() : nullptr; }
    bool IsRetrievalRunning() const { return retrievalRunning_.load(); }
    bool IsWorkerRunning() const { return workerRunning_.load(); }
    void SetLogin(std::string name, std::string secret) {
        userName_ = std::move(name);
        password_ = std::move(secret);
    }
    // The run's server; with the mirrors set before, every server is tried again from the first.
    void SetServer(std::optional<std::string> host, int serverPort) {
        serverHost_ = std::move(host);
        port_ = serverPort;
        std::vector<ServerAddress> list;
        if (serverHost_) {
            list.push_back({*serverHost_, port_});
            list.insert(list.end(), mirrorServers_.begin(), mirrorServers_.end());
        }
        servers_.Reset(std::move(list));
    }
    void SetMirrorServers(std::vector<ServerAddress> mirrors) {
        mirrorServers_ = std::move(mirrors);
    }
    // The product's Mirror elements (URL="http://host[:port]") join the servers after those
    // already known, for every request to them (mirrors.cpp). A URL of another scheme than the
    // build's, with a path, or unreadable, is logged and skipped.
    void TakeManifestMirrors(const xmlNode* product);
    void SetManifestPath(std::optional<std::string> path) { manifestPath_ = std::move(path); }
    // The old tree refers into the old document, so it goes first.
    void ResetManifest() {
        topDistribution_.reset();
        manifestDocument_.reset();
    }
    void SetManifestDocument(XmlDocument document) { manifestDocument_ = std::move(document); }
    void SetAutoScan(bool value) { autoScan_ = value; }
    void MarkConnectionTypeTried(int type) { connectionTypeTried_[type] = true; }
    // Releases are verified: the build (or the host) gave a release key.
    bool VerifiesReleases() const { return !releaseKey_.empty(); }
    // The signed path of one retrieval attempt (retrieval.cpp): the signature, then the served
    // bytes, both bounded; the manifest text once signature, serial and expiry have passed, and
    // the serial is then remembered in the game directory. Absent when fetch->outcome says why.
    // The verified served bytes are kept in the game directory (kept_manifest.h) and asked for
    // again only if they changed on the server.
    std::optional<std::string> FetchSignedManifest(const char* host, const char* path,
                                                   ReleaseFetch* fetch);
    // Keeps verified served bytes for the next check, or drops the kept copy when the server
    // gave no validators to ask with.
    void KeepManifest(const std::string& source, const BodyValidators& validators,
                      const std::string& served);

  private:
    // The tests reach the fields through this peer (tests/support/patch_driver_test_peer.h).
    friend class PatchDriverTestPeer;

    // What the Downloader and the parallel downloads borrow: the counters, flags, credentials
    // and the estimator below.
    DownloadContext OwnDownloadContext();

    // Fields, grouped by the thread that owns them; each group's heading is the rule for
    // touching it.

    // --- Constant after construction -----------------------------------------------------------
    Patcher* patcher_;
    char startDirectory_[256] = {};  // the working directory when the driver was made

    // --- Dialog thread while no worker runs, else the worker ------------------------------------
    // A start writes these on the dialog thread and then hands them to the worker; the worker is
    // the only thread that touches them until it has cleared worker running.
    int manifestVersion_ = 0;
    std::optional<std::string> productName_;
    std::optional<std::string> serverHost_;
    int port_ = 0;
    std::vector<ServerAddress> mirrorServers_;  // tried after serverHost:port, in order
    std::optional<std::string> manifestPath_;
    std::optional<std::string> userName_;
    std::optional<std::string> password_;
    bool autoScan_ = true;
    // The key manifests must be signed with: the built-in one; empty verifies nothing. A host
    // (or a test) may set another before a retrieval.
    std::string releaseKey_{kReleasePublicKey};
    // The held manifest passed its signature, serial and expiry checks.
    bool releaseVerified_ = false;
    // The SHA-256 (hex) the manifest gives for the registered new patcher; empty without one.
    std::string patcherExecutableDigest_;
    WorkerRequest request_;
    char productRoot_[256] = {};
    char savedDirectory_[256] = {};
    XmlDocument manifestDocument_;
    std::unique_ptr<ChangeList> changeLogs_[2];       // kind 0 normal, kind 1 maintenance
    std::map<std::string, std::string> changeTexts_;  // fetched this run, by ChangeTextKey
    // Letter-case-folded local paths of the files the current tree installs (NoteInstalledPath);
    // emptied when a new tree is built. NeedsPatch reads them on the dialog thread.
    std::set<std::string> installedPaths_;
    std::unique_ptr<Distribution> topDistribution_;
    bool connectionTypeTried_[kConnectionTypeCount] = {};
    bool connectionTypePossible_[kConnectionTypeCount] = {};
    bool notify_ = true;
    // The command line taken apart at the start of a retrieval, and the self-update's names.
    char relaunchArguments_[256] = {};
    // "/verify" on the command line: the scan checks every file by CRC-32.
    bool verifyEveryFile_ = false;
    char patcherExecutable_[256] = {};
    char ownExecutable_[256] = {};
    // A test may replace it between runs; the Downloader follows the pointer.
    std::unique_ptr<TransferEstimator> transferEstimator_;

    // --- Worker thread only
    // -----------------------------------------------------------------------
    bool downloadActive_ = false;  // a request ran since the last close-out
    int64_t lastPollTime_ = 0;
    uint32_t filesDone_ = 0;
    uint32_t filesToCheck_ = 0;
    bool updateRegistered_ = false;

    // --- Shared: atomic -------------------------------------------------------------------------
    std::atomic<bool> initialised_{false};    // read by the dialog thread after a wait
    std::atomic<bool> workerRunning_{false};  // the worker clears it as its last step
    platform::ChangeSignal workerChanged_;    // notified by every SetWorkerRunning
    std::atomic<bool> patchRunning_{false};
    std::atomic<bool> retrievalRunning_{false};
    std::atomic<bool> abort_{false};  // raised by the dialog thread, polled by transfers
    std::atomic<bool> exitRequested_{false};
    std::atomic<bool> copyStarted_{false};  // the worker and the dialog thread may copy
    std::atomic<int> connectionType_{-1};   // read by download threads
    // The run's byte counters, read by the dialog thread.
    std::atomic<uint32_t> bytesDownloaded_{0};
    std::atomic<uint64_t> bytesKept_{0};  // of bytesDownloaded: taken from earlier runs' parts
    std::atomic<uint32_t> bytesToDownload_{0};
    std::atomic<uint32_t> bytesDecompressed_{0};
    std::atomic<uint32_t> bytesToDecompress_{0};

    // --- Guarded by their own locks -------------------------------------------------------------
    PatchLogChannel logChannels_[2];  // each channel writes a whole line under its own mutex
    // The runs' work journal: every work file and install from the first line to the run's one
    // flush; reached below through TransferEvents::Journal.
    WorkJournal workJournal_;
    mutable platform::Mutex failureCauseLock_;
    FailureCause failureCause_ GUARDED_BY(failureCauseLock_);

    // --- Shared, thread-safe ---------------------------------------------------------------------
    ServerChoice servers_;  // the server and its mirrors, which of them are left

    // --- Started and joined by the owning thread (WaitForThreads) -------------------------------
    WorkerThread worker_;
    WorkerThread copyThread_;

    // Last: they borrow the counters, the flags, the credentials and the estimator above. The
    // parallel downloads run beside the worker's walk during a download phase (their slot
    // threads start and end with it) and borrow the Downloader for the merged estimates.
    Downloader downloader_;
    ParallelDownloads parallelDownloads_;
};
