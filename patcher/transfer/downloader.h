// Downloader: the engine's download requests. Each builds the URL, runs one HttpGet job to its
// end while following it on the calling thread (the worker, or the dialog thread during a
// retrieval), asleep on the job's change signal between a new state and the next, and turns the
// job's counters into notifications (progress at most every 100 ms), byte counters and the
// transfer accounting. The driver owns the one Downloader and everything it borrows
// (DownloadContext), and outlives it. One request runs at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "patcher/install/install.h"
#include "patcher/transfer/body_validators.h"
#include "patcher/transfer/failure_cause.h"
#include "patcher/transfer/server_choice.h"
#include "patcher/transfer/transfer_estimator.h"
#include "platform/http.h"
#include "platform/thread.h"

class HttpGet;
class TransferEvents;

// One file download. The strings are borrowed for the length of the request.
struct DownloadRequest {
    const char* server = nullptr;
    int port = 0;
    const char* remotePath = nullptr;
    const char* localPath = nullptr;
    int compressed = 1;    // the body is gzip data, inflated into the file
    int downloadSize = 0;  // bytes on the wire, for the download bar
    int fileSize = 0;      // bytes of the final file, for the decompress and copy bars
    // Kept for the Patcher operation that takes it: every file is now written beside the final
    // one and renamed over it, whichever is asked.
    bool useTemporary = true;
    bool reporting = true;  // raise file notices, progress and errors
    // What the new file must be (size, CRC-32, SHA-256) and its time stamp; a mismatch is a bad
    // file (44) and the final file keeps its old version.
    InstallProof proof;
};

// What the Downloader borrows from its owner.
struct DownloadContext {
    TransferEvents& events;
    // The owner's estimator, which the owner may replace between requests.
    const std::unique_ptr<TransferEstimator>& estimator;
    const std::atomic<bool>& abort;  // raised by the dialog thread
    // The run's byte counters, shared with the dialog thread.
    std::atomic<uint32_t>& bytesDownloaded;
    std::atomic<uint32_t>& bytesToDownload;
    std::atomic<uint32_t>& bytesDecompressed;
    std::atomic<uint32_t>& bytesToDecompress;
    bool& downloadActive;  // set by every request; the close-out clears it
    const std::optional<std::string>& userName;
    const std::optional<std::string>& password;
    const char* programPath;  // the running executable, named in a bad URL's usage text
    // The run's server and its mirrors; null: every request goes where it is asked to.
    ServerChoice* servers = nullptr;
};

// How a download that failed for a passing reason (no connection, a server error 5xx or 429, a
// body cut short or stalled) is tried again: up to `retries` more times, waiting firstDelayMillis,
// then twice as long each time, each wait +-25% (within an update check from half to one and a
// half times, so that players who started together do not come back together). A busy server
// (429 or 503) that sends Retry-After is waited for at least that long, and up to a quarter more;
// no wait is longer than longestWaitMillis, whatever the server asks. A file download continues
// its kept body where it can.
struct RetryPolicy {
    int retries = 4;
    uint32_t firstDelayMillis = 500;
    uint32_t longestWaitMillis = 60000;
};

// The notice the player is shown while a busy server is waited for (seconds rounded up).
std::string ServerBusyText(uint32_t millis);

// The bounds of an update check (StartCheckDeadline to EndCheckDeadline): an attempt whose
// server stays silent, or sends less than the stall rate, is given up after attemptSeconds; no
// attempt or retry wait goes past wholeMillis from the start, so connecting, every connection
// type and every retry together end within wholeMillis plus the time a transfer takes to notice
// its limit (at most about 2 s: the limit is whole seconds, checked once a second).
struct CheckLimits {
    uint32_t wholeMillis = 27000;
    long attemptSeconds = 10;
};

// The server a mirror's URL names: the build's scheme, a host and perhaps a port (else the
// scheme's), no path beyond "/"; absent otherwise.
std::optional<ServerAddress> ServerOfUrl(const char* url);

// The URL a request for remotePath on server:port goes to, as the jobs (and their kept parts'
// records) name it.
std::string DownloadUrl(const char* server, int port, const char* remotePath);

class Downloader {
  public:
    // The policy of every request from now on (thread-safe); tests shorten it.
    static void SetRetryPolicy(const RetryPolicy& policy);
    static RetryPolicy GetRetryPolicy();
    // The limits of every check from now on (thread-safe); tests shorten them.
    static void SetCheckLimits(const CheckLimits& limits);
    static CheckLimits GetCheckLimits();

    explicit Downloader(const DownloadContext& context) : context_(context) {}
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // 0 when the file is in place; 120 when cancelled; -1 when the job could not start; else
    // the job's error code, reported once after the retries of a passing failure ran out. Without a
    // remote or local path: error 100 reported, answers 0. A request for one of the run's servers
    // goes to the first one not left (ServerChoice); one that refuses, times out or answers 5xx
    // is left at once for the next, and a file that fails its proof (or its gzip check) from one
    // is fetched from the next before it counts as a bad file.
    int GetToFile(const DownloadRequest& request);
    // The body (inflated when compressed and it is gzip) into *body, at most capacity - 1 bytes
    // (what a buffer of capacity bytes holds with its terminator); the same answers as
    // GetToFile. *body is empty unless the body arrived.
    int GetToMemory(std::string* body, uint32_t capacity, const char* server, int port,
                    const char* remotePath, int compressed);
    // The body as text, up to its first zero byte, fetched by GetToMemory with capacity size;
    // absent when size is 0, server or path is absent, or the download fails.
    std::optional<std::string> DownloadToMemory(uint32_t size, const char* server, int port,
                                                const char* remotePath, int compressed);
    // The body exactly as served (never inflated), at most capacity - 1 bytes; absent when the
    // download fails, is cancelled or does not fit. For bytes that are checked as they came
    // (a signed manifest and its signature).
    std::optional<std::string> DownloadBytes(uint32_t capacity, const char* server, int port,
                                             const char* remotePath);
    // DownloadBytes asking for the body only if it changed from the copy known carries the
    // validators of (none: a plain request). *fresh receives the answer's validators. When the
    // server answers 304, *unchanged is set and the result is an empty string: the caller's
    // copy is the body.
    std::optional<std::string> DownloadBytesIfChanged(uint32_t capacity, const char* server,
                                                      int port, const char* remotePath,
                                                      const BodyValidators& known,
                                                      BodyValidators* fresh, bool* unchanged);

    // From now on the memory requests' retries come out of one allowance of this many, until
    // EndSharedRetries: a retrieval that tries one connection type after another waits out the
    // backoff once, not once per type.
    void ShareRetries(int allowance) { sharedRetries_ = allowance; }
    void EndSharedRetries() { sharedRetries_.reset(); }
    // How the last memory request ended (code 0 with the server's status when a body came).
    const FailureCause& LastMemoryCause() const { return lastMemoryCause_; }
    // Until EndCheckDeadline every request keeps to the check's limits, counted from now.
    void StartCheckDeadline();
    void EndCheckDeadline() { deadline_.reset(); }
    // The connect and stall limits of a job started now: the defaults, within a check cut to
    // the attempt's limit and the time left (at least 1 s).
    platform::http::Timeouts RequestTimeouts() const;
    // The thread this downloader's jobs run on, one after another (a job started while it is
    // busy runs on a thread of its own).
    platform::JobThread* JobRunner() { return &jobThread_; }

    bool EstimateCompletion(int64_t* completionTime);
    // OnTimeEstimate(t, t - now) when an estimate exists; true.
    bool RefreshTimeEstimate();
    // OnProgress(overall percent, 3) from bytes downloaded against bytes to download.
    void ReportOverallProgress();

  private:
    struct RetryWait {
        uint32_t millis = 0;
        bool serverAsked = false;  // a busy server's Retry-After set it
    };
    // The wait before retry attempt + 1 after an answer with retryAfterSeconds (-1: none).
    RetryWait NextRetryWait(const RetryPolicy& policy, int attempt,
                            int64_t retryAfterSeconds) const;
    // Logs and waits out the wait before retry attempt + 1, telling the player when the server
    // asked for it; false when the run was cancelled meanwhile. pumpMessages: the calling
    // thread's window messages are handled while it waits.
    bool Backoff(const RetryPolicy& policy, const RetryWait& wait, int attempt,
                 const char* remotePath, bool pumpMessages);
    bool WaitBeforeRetry(uint32_t millis, bool pumpMessages);
    // Memory jobs until one ends for good; start begins the job with the URL of the server
    // chosen for the attempt; finished sees the job that ended for good, before it goes.
    using MemoryStart = std::function<int(HttpGet&, const std::string& url)>;
    int RunMemoryAttempts(const char* server, int port, const char* remotePath,
                          const MemoryStart& start,
                          const std::function<void(const HttpGet&)>& finished = {});

    // The server a request goes to, of the run's servers less excluded; absent: its own.
    std::optional<ServerAddress> ChooseServer(const DownloadRequest& request,
                                              const std::vector<ServerAddress>& excluded) const;
    // Leaves server for the rest of the run after a passing failure with status (0: no
    // answer), unless it answered below 500 and has retries left; true when it was left.
    bool LeaveServer(const ServerAddress& server, int status, bool retriesSpent);

    // Milliseconds left of the check; absent outside a check.
    std::optional<int64_t> CheckMillisLeft() const;
    // False when a retry after the wait would start past the check's deadline.
    bool WaitFitsCheck(const RetryWait& wait) const;

    DownloadContext context_;
    std::optional<int> sharedRetries_;  // retries left to the memory requests, when shared
    FailureCause lastMemoryCause_;      // the requesting thread's
    std::optional<uint32_t> deadline_;  // tick count by which a check ends
    platform::JobThread jobThread_;
};
