// patcher/core/patcher.h: Patcher, the engine as the rest of the program sees it. It owns the
// PatchDriver (private to the engine), forwards its operations to it, and reports everything
// through 26 virtual operations that a front end overrides. Notifications arrive on the worker,
// download and copy threads (OnStop also on the dialog thread, from Cancel); an override must be
// safe to call from any of them. The non-virtual operations are called from the dialog thread
// (starts, Cancel, IsBusy) or from the engine's own threads (the rest).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "patcher/transfer/result_codes.h"
#include "patcher/transfer/server_choice.h"
#include "patcher/transfer/transfer_events.h"

class Distribution;
class PatchDriver;
class TransferEstimator;

// Flag of Initialize, StartScan, StartPatch and Cancel: wait on the calling (dialog) thread,
// dispatching window messages, until the worker has finished.
constexpr int kFlagWait = 0x20;

class Patcher {
  public:
    Patcher();
    Patcher(const Patcher&) = delete;
    Patcher& operator=(const Patcher&) = delete;

    // Virtual operations, in slot order. Slot 0: sets cancelled, waits until the driver is idle,
    // destroys it, deletes the leftover "~spatchfile_%d" cache files of the working directory.
    virtual ~Patcher();
    // Stores user name and password (a length below 1: up to the terminating zero), then as
    // Initialize.
    virtual bool InitializeWithLogin(const char* host, int port, const char* manifestPath,
                                     const char* userName, const char* password, int flags,
                                     int userNameLength, int passwordLength);
    // Starts manifest retrieval on the worker; true (false without a driver). With kFlagWait it
    // dispatches window messages until the retrieval has ended and answers its success.
    virtual bool Initialize(const char* host, int port, const char* manifestPath, int flags);
    // Parses a local manifest file instead of fetching one; no host afterwards.
    virtual bool InitializeFromFile(const char* manifestFile, int flags);
    virtual bool OnWarning(const char* text);
    // Answering false makes NotifyFile raise OnFileDownloading, OnFileDecompressing or
    // OnFileDone.
    virtual bool OnFileStatus(const char* fileName, int activity);
    virtual bool ResetTimeEstimate() = 0;
    virtual bool OnFileDownloading(const char* fileName);
    virtual bool OnPatchComplete() = 0;
    virtual bool OnStop() = 0;
    virtual bool ReportError(int code, const char* text) = 0;
    virtual bool ReportErrorAlt(int code, const char* text) = 0;
    // completionTime in calendar seconds.
    virtual bool OnTimeEstimate(int64_t completionTime, int secondsLeft) = 0;
    virtual bool OnProductName(const char* productName);
    virtual bool OnFileDecompressing(const char* fileName);
    virtual bool OnFileDone(const char* fileName);
    // Base: RestartNow with the exit request set, true (the sender then calls OnStop).
    virtual bool RequestRestart(const char* path, int patcherFlag);
    virtual bool OnSignal();
    virtual bool OnDiskSpaceShort(uint64_t freeBytes, uint64_t neededBytes, const char* text);
    virtual bool ResetProgress(int maximum, int channel);
    virtual bool OnProgress(int percent, int channel);
    virtual bool OnInternetOpened();
    virtual bool OnRequestSent();
    virtual bool OnFirstData();
    virtual bool OnInitialized(bool success);
    virtual bool OnConnectionTypeChanged(int connectionType);

    // Non-virtual operations; without a driver each answers its empty value.
    bool NeedsPatch();
    bool StartPatch(int flags) { return StartPatchFor(nullptr, flags); }
    bool StartPatchFor(const char* distributionList, int flags);
    bool StartScan(const char* distributionList, int flags);
    bool IsBusy() const;
    // Raises the abort and cancelled flags and calls OnStop; with kFlagWait dispatches window
    // messages (5 per pass, 10 ms apart) until the driver is idle. Always true.
    bool Cancel(int flags);
    bool SetAutoScan(bool autoScan);
    bool GetTransferTotals(uint32_t* downloaded, uint32_t* toDownload, uint32_t* decompressed,
                           uint32_t* toDecompress) const;
    bool SetCancelled(bool cancelled);
    bool IsCancelled() const { return cancelled_.load(); }
    void Log(const char* text, int channel = 0);
    // Delivers the part of path after its last separator (or no name for a null path).
    bool NotifyFile(const char* path, int activity);
    // Raises OnFirstData once in the patcher's life, whichever thread asks first.
    bool NotifyFirstData();
    Distribution* FindDistribution(const char* name);
    const char* GetDistributionPath(const char* name);
    const char* GetStartDirectory() const;
    const char* GetServerHost() const;
    int GetServerPort() const;  // -1 without a driver
    // The manifest's Version (0 without one), and its change texts of the versions above
    // newerThan, newest first (empty without any). Dialog thread, while the engine is idle.
    int GetManifestVersion() const;
    // Bytes of the download counters that resumed downloads took from what earlier runs kept
    // (so not received in this run); any thread.
    uint64_t GetBytesKept() const;
    // Of the download a patch run would make, the bytes earlier runs kept; dialog thread, while
    // the engine is idle after a scan.
    uint32_t KeptDownloadBytes();
    // The patch log for support: on path unless the environment named one, appended to, with a
    // header line for this process (see PatchDriver::OpenSupportLog).
    bool OpenSupportLog(const char* path);
    std::string ReleaseChangeText(int32_t newerThan) const;
    int TotalDownloadSize(const char* distributionList, int flags);
    int GetToFile(const char* server, int port, const char* remotePath, const char* localPath,
                  int compressed, int downloadSize, int fileSize, bool useTemporary,
                  bool reporting);
    int GetToMemory(char* buffer, uint32_t capacity, const char* server, int port,
                    const char* remotePath, int compressed);
    std::unique_ptr<char[]> DownloadToMemory(uint32_t size, const char* server, int port,
                                             const char* remotePath, int compressed);
    void RegisterPatcherUpdate(const char* newExecutable, const char* target);
    void RestartNow(bool exitFlag);
    void CopyPatcherFile(const char* source, const char* destination, bool wait);
    bool RefreshTimeEstimate();
    TransferEstimator* GetTransferEstimator();
    int GetConnectionType() const;
    bool FileCopy(const char* source, const char* destination, int64_t expectedSize);
    bool ScanProgressStep();
    // The SHA-256 (hex) the manifest gives for the file localName (letter case ignored) at the
    // top of the product tree: empty when the tree has no such file or it has no SHA-256;
    // absent when no tree was built.
    std::optional<std::string> GetTopFileSha256(const char* localName) const;
    // Dialog thread, once the driver is idle: why the last retrieval or patch run failed, and
    // what a patch run of everything that needs it would need free on the game's disk.
    FailureCause GetFailureCause() const;
    // Dialog thread, before Initialize: the servers tried after the one Initialize names, in
    // order, by every request for it (a server that refuses, times out or answers 5xx is left
    // for the rest of the run; a file that fails its check is fetched from the next one).
    void SetMirrorServers(std::vector<ServerAddress> mirrors);
    uint64_t SpaceNeededForPatch();
    // Bytes free for this user on the disk of directory; 0 when it cannot be told. The log's
    // advice for a disk short of what a patch run needs, in whole megabytes.
    static uint64_t FreeDiskSpace(const char* directory);
    // The whole update check's time limit, every connection type and retry included.
    static uint32_t CheckLimitMillis();
    static std::string DiskSpaceShortAdvice(uint64_t available, uint64_t needed);

    // Whether the build carries a release key, so that its manifests must be signed and what
    // they name proved by SHA-256.
    static bool HasBuiltInReleaseKey();
    // Whether the file at path may be used against the SHA-256 (hex) expected for it: it
    // matches, or none is expected and none is required. An unreadable file is refused.
    static bool FileMatchesDigest(const char* expectedHex, bool required, const char* path);

  protected:
    // Sets cancelled and blocks until the driver is idle. A subclass whose
    // notifications use its own members calls this first in its destructor: the base
    // destructor runs after the subclass part is gone, too late for a worker still reporting.
    void WaitUntilIdle();

  private:
    // The tests reach the driver through this peer (tests/support/patch_driver_test_peer.h).
    friend class PatcherTestPeer;

    // Blocks while the worker runs (the driver must exist).
    void WaitForWorkerEnd();
    std::unique_ptr<PatchDriver> driver_;
    std::atomic<bool> firstDataSent_{false};  // shared: transfers of any thread
    std::atomic<bool> cancelled_{false};      // shared: dialog thread, worker, transfers
};
