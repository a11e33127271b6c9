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

#include "patcher/install/install.h"
#include "patcher/transfer/failure_cause.h"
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
};

// How a download that failed for a passing reason (no connection, a server error 5xx, a body cut
// short or stalled) is tried again: up to `retries` more times, waiting firstDelayMillis, then
// twice as long each time, each wait +-25%. A file download continues its kept body where it can.
struct RetryPolicy {
    int retries = 4;
    uint32_t firstDelayMillis = 500;
};

// The bounds of an update check (StartCheckDeadline to EndCheckDeadline): an attempt whose
// server stays silent, or sends less than the stall rate, is given up after attemptSeconds; no
// attempt or retry wait goes past wholeMillis from the start, so connecting, every connection
// type and every retry together end within wholeMillis plus the time a transfer takes to notice
// its limit (at most about 2 s: the limit is whole seconds, checked once a second).
struct CheckLimits {
    uint32_t wholeMillis = 27000;
    long attemptSeconds = 10;
};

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
    // remote or local path: error 100 reported, answers 0.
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
    // Logs and waits out the backoff before retry attempt + 1; false when the run was cancelled
    // meanwhile. pumpMessages: the calling thread's window messages are handled while it waits.
    bool Backoff(const RetryPolicy& policy, int attempt, const char* remotePath, bool pumpMessages);
    bool WaitBeforeRetry(uint32_t millis, bool pumpMessages);
    // Memory jobs until one ends for good; start begins the job.
    int RunMemoryAttempts(const char* remotePath, const std::function<int(HttpGet&)>& start,
                          const std::string& url);

    // Milliseconds left of the check; absent outside a check.
    std::optional<int64_t> CheckMillisLeft() const;
    // False when a retry after attempt would start past the check's deadline.
    bool RetryFitsCheck(const RetryPolicy& policy, int attempt) const;

    DownloadContext context_;
    std::optional<int> sharedRetries_;  // retries left to the memory requests, when shared
    FailureCause lastMemoryCause_;      // the requesting thread's
    std::optional<uint32_t> deadline_;  // tick count by which a check ends
    platform::JobThread jobThread_;
};
