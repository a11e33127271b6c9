// HttpGet: one HTTP GET of one URL, run on a thread of its own or the caller's kept one, delivering
// the body into a caller's buffer or into a file (inflated as it arrives into a work file beside
// the final file, proved against what the manifest says, then renamed over it). The Downloader
// creates a job for one request, starts it and polls its state and counters from its own thread;
// destroying the job finishes it (its thread is joined), so the strings it borrows must outlive it.
// The worker writes the state, counters, times and last error; the poller only raises the abort
// flag. Every step is narrated through the owner's log.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "patcher/install/install.h"
#include "patcher/transfer/body_validators.h"
#include "patcher/transfer/inflate.h"
#include "patcher/transfer/result_codes.h"
#include "patcher/transfer/resume_part.h"
#include "platform/http.h"
#include "platform/thread.h"

class PieceQueue;
class TransferEvents;

enum HttpGetState : int {
    kHttpGetIdle = -1,
    kHttpGetTransferring = 4,  // after every received chunk
    kHttpGetFailed = 5,        // by Fail
    kHttpGetComplete = 6,      // at the normal end of Run
    kHttpGetInflating = 7,     // the body has ended; its last bytes are inflated and checked
    kHttpGetCopying = 8,       // the proved work file is being renamed over the final file
    kHttpGetAborted = 9,       // at the end of Run when the abort flag was raised
};

// Inflates one gzip member (or, without the gzip magic, raw deflate data) from source into
// *destination, at most room bytes; *destination holds what was produced, grown as it comes.
// Answers 0 when the stream ended, -5 when it did not finish, otherwise zlib's error. The
// trailer is not checked.
int InflateGzipMemory(std::string_view source, uint32_t room, std::string* destination);

class HttpGet {
  public:
    explicit HttpGet(TransferEvents& owner);
    // Finishes a job that is still running.
    ~HttpGet();
    HttpGet(const HttpGet&) = delete;
    HttpGet& operator=(const HttpGet&) = delete;

    // The strings are borrowed and must outlive the job. A body longer than downloadSize (when
    // above 0) or output past proof.size fails as a bad file (44), as does output that fails
    // proof; otherwise it replaces localPath, stamped with proof.stampSeconds. Answers 0.
    int StartToFile(const char* url, const char* localPath, int64_t downloadSize,
                    const InstallProof& proof, const char* userName, const char* password,
                    int compressed);
    // The body (decompressed when compressed and it is gzip) goes into *body, which must outlive
    // the job: at most capacity - 1 bytes, the room of a zero-terminated copy in a buffer of
    // capacity bytes. *body is emptied now and stays empty unless the job completes. Answers 0.
    int StartToMemory(std::string* body, uint32_t capacity, const char* url, const char* userName,
                      const char* password, int compressed);

    // A memory job asks for its body only if it changed from the copy known carries validators
    // of; the server's 304 completes the job with an empty body and GetStatusCode() 304. Before
    // the job starts.
    void SetCondition(BodyValidators known) { condition_ = std::move(known); }
    // Valid once the job completed: the validators of the answer (a weak ETag is left out, since
    // it does not promise the same bytes).
    const BodyValidators& GetResponseValidators() const { return responseValidators_; }

    void SetProgramPath(const char* path) { programPath_ = path; }
    // The job runs on runner, when it is free at the start, instead of on a thread of its own;
    // runner must outlive the job. Before it starts.
    void SetRunner(platform::JobThread* runner) { runner_ = runner; }
    void Abort() { RaiseAbort(); }
    // Raises the abort flag and waits for the worker to end.
    void Finish();

    bool IsRunning() const { return running_.load(); }
    int GetState() const { return state_.load(std::memory_order_acquire); }
    int GetLastErrorCode() const { return lastErrorCode_.load(); }
    // Valid once failed: the failure may pass if the request is made again (no connection, a
    // server error 5xx, a body cut short or stalled), as opposed to a refusal (4xx) or bad
    // content.
    bool IsTransientFailure() const { return transient_.load(); }
    // Valid once failed: the body was resumed from kept bytes and the result was unusable (bad
    // gzip, a bad file) or the server's answer did not continue it; the kept bytes are gone, and
    // one more attempt from byte 0 decides.
    bool MustStartOver() const { return startOver_.load(); }
    // The HTTP status of the answer, 0 before it came.
    int GetStatusCode() const { return status_.load(); }
    // How long a busy server (429 or 503) asked to be left alone before the request is made
    // again (its Retry-After, in seconds, perhaps platform::http::kRetryAfterUnbounded); -1 when
    // it did not ask or the answer was another.
    int64_t GetRetryAfterSeconds() const { return retryAfterSeconds_.load(); }
    // Valid once failed: the platform's error number at the failure (LastError()), and whether
    // a memory body was longer than its buffer.
    int GetSystemError() const { return systemError_.load(); }
    bool BodyWasTooLarge() const { return bodyTooLarge_.load(); }
    // Body bytes taken from an earlier attempt's kept part rather than from the server.
    uint64_t GetBytesResumed() const { return bytesResumed_.load(); }
    // Valid once GetState() has answered kHttpGetFailed.
    const char* GetLastErrorText() const {
        return lastErrorText_ ? lastErrorText_->c_str() : nullptr;
    }
    uint32_t GetBytesReceived() const { return bytesReceived_.load(); }
    uint32_t GetBytesInflated() const { return bytesInflated_.load(); }
    uint32_t GetBytesProcessed() const { return GetBytesReceived() + GetBytesInflated(); }
    uint32_t GetTransferMillis() const { return transferMillis_.load(); }
    uint32_t GetInflateMillis() const { return inflateMillis_.load(); }
    // Notified on every change of state and of the running flag (steps) and on every chunk
    // received or inflated (progress), so the poller sleeps until something happens.
    platform::ChangeSignal& Changes() { return changes_; }

    // The worker's body: 0 after Complete, 120 after Aborted, 47 when the final file could not
    // be replaced, otherwise 5.
    uint32_t Run();
    void Fail(const char* text, int code);

    // Connection and stall limits of every job started from now on; tests shorten them.
    static void SetDefaultTimeouts(const platform::http::Timeouts& timeouts);
    static platform::http::Timeouts DefaultTimeouts();
    // This job's limits in place of the defaults; before it starts.
    void SetTimeouts(const platform::http::Timeouts& timeouts) { timeouts_ = timeouts; }
    // File bodies of at least this many download-size bytes are kept as they arrive, so that a
    // later attempt resumes them (kResumeThresholdBytes unless a test shrinks it).
    static void SetResumeThreshold(uint64_t bytes);
    static uint64_t ResumeThreshold();

  private:
    bool Aborted() const { return abort_.load(); }
    // The abort flag, and with it the request's own (RaiseAbort is the only way to raise both).
    void RaiseAbort() {
        abort_.store(true);
        requestCancel_.store(true);
    }
    // A new state wakes the poller; the same state again (the next chunk) counts as progress.
    void SetState(int state) {
        if (state_.exchange(state, std::memory_order_acq_rel) != state) {
            changes_.NotifyStep();
        } else {
            changes_.NotifyProgress();
        }
    }
    void SetRunning(bool running) {
        running_.store(running);
        changes_.NotifyStep();
    }
    uint32_t MillisSince(uint32_t start) const;
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void CloseHandles();
    int Start(int priority);

    bool OpenAndSend();
    void RunMemory();
    // A compressed memory body inflated, or as it came when it does not inflate into anything.
    std::string InflatedOrAsItCame(std::string body);
    // False when the job failed or must stop.
    bool DownloadToFile();
    struct JobFailure {
        std::string text;
        int code;
    };
    // Where the body of a file download goes, chunk by chunk, and what it has come to.
    struct BodyIntake {
        GzipInflater inflater;
        GzipInflater::Sink sink;
        InflateStatus verdict = InflateStatus::kNeedInput;
        bool plain = false;
        std::string head;  // the body's first bytes, until it is known to be gzip
        uint64_t received = 0;
        uint64_t limit = UINT64_MAX;
        std::optional<JobFailure> failure;
    };
    // A file body of at least the resume threshold: kept as it arrives, and received alongside
    // its inflate.
    bool IsLargeBody() const;
    // The kept part of an earlier attempt, when one may be resumed: sets resumeFrom_.
    void PrepareResume();
    // Checks the answer against the kept part and starts keeping a fresh body; false when the
    // job failed.
    bool SettleResume();
    // The failure of an answer that does not continue the kept bytes: they are dropped and the
    // next attempt starts from byte 0.
    void StartOver(const char* reason);
    // After the job's end: the part goes once the file is installed or the failure is not a
    // passing one, and stays for the next attempt otherwise.
    void DisposeOfPart(const std::optional<JobFailure>& failure);
    // The body into work (inflated when compressed), bounded by the download size and the
    // proof's size; the failure to record, if any.
    std::optional<JobFailure> ReceiveInto(WorkFile& work);
    void ReadBody(BodyIntake& body);
    // ReadBody's loop for a large body: received on a thread of its own while this one takes
    // what came before (inflates and writes it). False, having read nothing, when no thread
    // could be started.
    bool ReadBodyAlongside(BodyIntake& body);
    // The receiver's loop: reads into free pieces and hands them over until the body ends, fails,
    // passes limit or the job aborts, or the queue is stopped; the read's failure, if any.
    std::optional<JobFailure> ReceivePieces(PieceQueue& pieces, uint64_t limit);
    // One read of the body into buffer, kept in the part as it comes; the failure, if any.
    std::optional<JobFailure> ReadPiece(uint8_t* buffer, size_t room, size_t* got);
    // One piece of the body, from the server or the kept part; false when the body must stop.
    bool TakeChunk(BodyIntake& body, const uint8_t* data, size_t length);
    // The proof, then the rename over the final file.
    std::optional<JobFailure> Install(WorkFile& work);

    TransferEvents& owner_;
    const char* programPath_ = "";
    std::optional<std::string> lastErrorText_;
    std::atomic<int> lastErrorCode_{0};
    std::atomic<int> state_{kHttpGetIdle};
    std::atomic<bool> abort_{false};
    // The request's cancel flag: raised with abort_, and on its own when a body received
    // alongside must stop coming because the job's thread stopped taking it.
    std::atomic<bool> requestCancel_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> transient_{false};
    std::atomic<bool> startOver_{false};
    std::atomic<int> status_{0};
    std::atomic<int64_t> retryAfterSeconds_{-1};
    std::atomic<int> systemError_{0};
    std::atomic<bool> bodyTooLarge_{false};
    std::atomic<uint64_t> bytesResumed_{0};
    std::atomic<uint32_t> bytesReceived_{0};
    std::atomic<uint32_t> bytesInflated_{0};
    std::atomic<uint32_t> transferMillis_{0};
    std::atomic<uint32_t> inflateMillis_{0};
    std::unique_ptr<uint8_t[]> readBuffer_;
    uint32_t readBufferSize_ = 0;

    std::unique_ptr<platform::http::Session> session_;
    std::unique_ptr<platform::http::Connection> connection_;
    std::unique_ptr<platform::http::Request> request_;
    platform::http::Timeouts timeouts_;

    const char* url_ = nullptr;
    const char* localPath_ = nullptr;
    InstallProof proof_;
    int64_t downloadSize_ = 0;
    std::string* memoryBody_ = nullptr;
    int compressed_ = 1;
    uint32_t memoryCapacity_ = 0;
    uint32_t startTick_ = 0;
    std::unique_ptr<ResumePart> part_;   // file bodies at the threshold; null otherwise
    uint64_t resumeFrom_ = 0;            // bytes of part_ asked to be continued, 0 for none
    BodyValidators condition_;           // memory jobs: set before the start
    BodyValidators responseValidators_;  // written by the job's thread before it completes
    platform::ChangeSignal changes_;
    platform::JobThread* runner_ = nullptr;
    bool onRunner_ = false;  // started on runner_, not yet joined
    platform::Thread thread_;
};
