#include "patcher/transfer/downloader.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "patcher/transfer/http_get.h"
#include "patcher/transfer/result_codes.h"
#include "patcher/transfer/server_choice.h"
#include "patcher/transfer/staging.h"
#include "patcher/transfer/text_format.h"
#include "patcher/transfer/transfer_estimator.h"
#include "patcher/transfer/transfer_events.h"
#include "platform/file.h"
#include "platform/thread.h"
#include "platform/window.h"

namespace {

// Progress reaches the bars at most this often, and never later than this after it happened.
constexpr uint32_t kPollMillis = 100;
constexpr uint32_t kAbortAfterBytes = 100;
// After a cancel, a file still within its first bytes may finish while its bytes keep coming;
// one that has not moved for this long (a connect, a silent server) is aborted.
constexpr uint32_t kCancelGraceMillis = 500;
constexpr int kMessagesPerPoll = 5;
constexpr int64_t kLatestSensibleEstimate = 3600;
constexpr char kNullPathText[] = "Null path requested for download.\n";
// Fixed when the build is configured; an https build verifies the server's certificate against
// the system's store.
constexpr char kPatchServerScheme[] = CROWNFALL_PATCH_SERVER_SCHEME;
// A failed attempt that is to be made again, after a backoff or (for a resumed body that did not
// work out) at once from byte 0; never answers of GetToFile.
constexpr int kRetryRequest = -2;
constexpr int kStartOverRequest = -3;
// The body failed its proof, and another server may have the right one.
constexpr int kOtherServerRequest = -4;
constexpr uint32_t kBackoffSliceMillis = 10;
// The answer to a conditional request whose body did not change.
constexpr int kHttpNotModified = 304;

std::atomic<int> gRetries{RetryPolicy{}.retries};
std::atomic<uint32_t> gFirstDelayMillis{RetryPolicy{}.firstDelayMillis};
std::atomic<uint32_t> gLongestWaitMillis{RetryPolicy{}.longestWaitMillis};
std::atomic<uint32_t> gCheckMillis{CheckLimits{}.wholeMillis};
std::atomic<long> gAttemptSeconds{CheckLimits{}.attemptSeconds};
// A retry is started only when this much of the check is left after its wait.
constexpr int64_t kShortestAttemptMillis = 1000;

using Row = TransferEstimator;

std::string WithSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// "http://server:port/path" with every backslash turned into a slash. A remote path names a
// file: '#' and '?' in it are part of the name (Windows allows '#'), not the start of a fragment
// or a query, so they go escaped and the whole name is asked for. Escapes already written stay.
std::string BuildUrl(const char* server, int port, const char* remotePath) {
    const bool rooted = remotePath[0] == '/' || remotePath[0] == '\\';
    std::string path;
    for (const char* c = rooted ? remotePath + 1 : remotePath; *c != '\0'; ++c) {
        path += *c == '#' ? "%23" : *c == '?' ? "%3F" : std::string(1, *c);
    }
    return WithSlashes(
        Format("%s://%s:%d/%s", kPatchServerScheme, server ? server : "", port, path.c_str()));
}

// The percentage rule of every progress bar; false when there is no total to measure against.
bool Percent(int64_t value, int64_t total, int* percent) {
    if (total > 100) {
        *percent = static_cast<int>(value / (total / 100));
    } else if (total > 0) {
        *percent = static_cast<int>(value * 100 / total);
    } else {
        return false;
    }
    return true;
}

const char* OrNull(const std::optional<std::string>& text) {
    return text ? text->c_str() : nullptr;
}

// What a file request found in the byte counters and the accounting when it began; the
// request writes start value + its own progress, and falls back to them when it fails.
struct Snapshot {
    uint32_t downloaded = 0;
    uint32_t decompressed = 0;
    uint64_t runTotal = 0;
    uint32_t downloadBytes = 0;
    uint32_t downloadMillis = 0;
    uint32_t decompressBytes = 0;
    uint32_t decompressMillis = 0;
};

// What the attempts of one file request share, so that a retry carries on where the bars and
// counters were: the counters as they stood before the first attempt, and the most body bytes
// shown so far (a retry that starts from byte 0 shows no fewer until it has passed them).
struct AttemptCarry {
    std::optional<Snapshot> start;
    uint32_t shownReceived = 0;
    uint32_t receivedEarlier = 0;    // body bytes the attempts before the current one received
    int64_t retryAfterSeconds = -1;  // what the last attempt's busy server asked for
    int status = 0;                  // the last attempt's HTTP status, 0 when none came
};

// How far the poller has followed one file job.
struct TransferProgress {
    int state = kHttpGetIdle;    // the job state last acted on
    bool keptNoted = false;      // the bytes resumed from an earlier run's part were told
    uint32_t processed = 0;      // the job's received + inflated bytes when last acted on
    uint32_t actedTick = 0;      // when the poller last acted
    uint32_t seenProcessed = 0;  // the job's processed bytes at the latest look
    uint32_t movedTick = 0;      // when they last changed
    uint32_t cancelTick = 0;     // when the poller first saw the cancel, 0 before
    uint32_t received = 0;       // bytes received when the download bar last moved
    uint32_t inflated = 0;       // bytes inflated when the decompress bar last moved
    bool inflatingSeen = false;
    bool copyingSeen = false;
};

// One file request from its start to its answer: the poll loop and one function per job state.
class FileTransfer {
  public:
    FileTransfer(Downloader& downloader, const DownloadContext& context,
                 const DownloadRequest& request, bool lastAttempt, bool mayStartOver,
                 bool otherServer, AttemptCarry& carry)
        : downloader_(downloader),
          carry_(carry),
          context_(context),
          events_(context.events),
          request_(request),
          url_(BuildUrl(request.server, request.port, request.remotePath)),
          local_(WithSlashes(request.localPath)),
          counts_(int64_t{request.downloadSize} + request.fileSize > 0),
          lastAttempt_(lastAttempt),
          mayStartOver_(mayStartOver),
          otherServer_(otherServer),
          job_(context.events) {
        job_.SetProgramPath(context.programPath);
        job_.SetTimeouts(downloader.RequestTimeouts());
        job_.SetRunner(downloader.JobRunner());
    }

    int Run();

  private:
    // Sleeps until the job changes state or, when the bars are due, shows progress.
    void WaitForJob(platform::ChangeSignal::Mark mark, uint32_t now, bool cancelPending);
    // True when a cancel must abort the job now rather than let it finish.
    bool CancelTakesEffect(uint32_t now);
    void TakeSnapshot();
    void ReportStart();
    // Every change the poller acts on passes here: a new job state or more bytes processed.
    void SetState(int state, uint32_t processed);
    // The request's answer once the job has ended, else nothing.
    std::optional<int> Step(int state);
    void Transferring();
    void NoteKeptBytes();
    void Inflating();
    void Copying();
    void EnterPhase(bool* seen, int endedChannel, int activity, int startedChannel);
    int Complete();
    int Failed();
    void AdviseDiskSpace();
    int Aborted();
    // A cancel seen by the poller once the first bytes have arrived.
    int Cancelled();

    void RefreshEstimateWhenCounting();
    void UpdateCells();
    void RestoreCounters();
    void ResetBars();
    void FinishedNotice();
    std::string FileName() const;
    std::string Directory() const;

    Downloader& downloader_;
    AttemptCarry& carry_;
    const DownloadContext& context_;
    TransferEvents& events_;
    const DownloadRequest& request_;
    const std::string url_;
    const std::string local_;
    const bool counts_;        // the request has sizes that the bars and counters follow
    const bool lastAttempt_;   // a passing failure is reported, not retried
    const bool mayStartOver_;  // a resumed body that did not work out may be fetched whole
    const bool otherServer_;   // a body that fails its proof may be fetched from another server
    Snapshot start_;
    TransferProgress progress_;
    // Last, so that it is destroyed first: its thread is joined while the URL and the path it
    // borrows still exist.
    HttpGet job_;
};

std::string FileTransfer::FileName() const {
    const size_t slash = local_.rfind('/');
    return slash == std::string::npos ? local_ : local_.substr(slash + 1);
}

std::string FileTransfer::Directory() const {
    const size_t slash = local_.rfind('/');
    return slash == std::string::npos ? platform::GetCurrentDirectory() : local_.substr(0, slash);
}

int FileTransfer::Run() {
    ReportStart();
    TakeSnapshot();
    context_.downloadActive = true;
    if (request_.downloadSize != 0 && start_.runTotal != 0) {
        downloader_.RefreshTimeEstimate();
    }
    if (job_.StartToFile(url_.c_str(), local_.c_str(), request_.downloadSize, request_.proof,
                         OrNull(context_.userName), OrNull(context_.password),
                         request_.compressed) != 0) {
        FinishedNotice();
        return -1;
    }
    progress_.actedTick = progress_.movedTick = platform::GetTickCount();
    for (;;) {
        // Taken before the look: whatever the job does after it ends the wait below at once.
        const platform::ChangeSignal::Mark mark = job_.Changes().Now();
        const int state = job_.GetState();
        const uint32_t processed = job_.GetBytesProcessed();
        const uint32_t now = platform::GetTickCount();
        if (processed != progress_.seenProcessed) {
            progress_.seenProcessed = processed;
            progress_.movedTick = now;
        }
        // A new state is acted on at once; more bytes in the same state when the bars are due.
        const bool progressDue =
            processed != progress_.processed && now - progress_.actedTick >= kPollMillis;
        if (state != progress_.state || progressDue) {
            SetState(state, processed);
            progress_.actedTick = now;
            if (std::optional<int> answer = Step(state)) {
                return *answer;
            }
        }
        const bool cancelPending = context_.abort.load();
        if (cancelPending && CancelTakesEffect(now)) {
            return Cancelled();
        }
        WaitForJob(mark, now, cancelPending);
    }
}

void FileTransfer::WaitForJob(platform::ChangeSignal::Mark mark, uint32_t now, bool cancelPending) {
    const uint32_t sinceActed = now - progress_.actedTick;
    if (sinceActed < kPollMillis) {
        // Bytes wait for the bars' next turn; only a new state wakes the poller before it
        // (or, during a cancel, the bytes that may settle whether the file finishes).
        job_.Changes().WaitForChange(mark, kPollMillis - sinceActed, cancelPending);
        return;
    }
    // The bars are due: the next chunk is shown as it arrives. The wait stays bounded so that a
    // cancel, which does not wake the poller, is seen within the same time.
    job_.Changes().WaitForChange(mark, kPollMillis, true);
}

// The first bytes of a file are let through: a cancel then waits for the file to end, as long
// as the file keeps moving.
bool FileTransfer::CancelTakesEffect(uint32_t now) {
    if (job_.GetBytesReceived() > kAbortAfterBytes) {
        return true;
    }
    if (progress_.cancelTick == 0) {
        progress_.cancelTick = now == 0 ? 1 : now;
    }
    const uint32_t quietSince = now - progress_.movedTick < now - progress_.cancelTick
                                    ? progress_.movedTick
                                    : progress_.cancelTick;
    return now - quietSince >= kCancelGraceMillis;
}

void FileTransfer::ReportStart() {
    if (counts_ && request_.reporting) {
        events_.NotifyFile(local_.c_str(), kActivityDownloadStarted);
        // A retry keeps the bars where the attempts before it left them.
        if (!carry_.start) {
            events_.OnProgress(0, kChannelDownload);
            events_.OnProgress(0, kChannelDecompress);
        }
    }
    if (!counts_) {
        events_.NotifyFile(nullptr, kActivityDownloadStarted);
    }
}

void FileTransfer::TakeSnapshot() {
    if (carry_.start) {
        start_ = *carry_.start;
        return;
    }
    TransferEstimator& estimator = *context_.estimator;
    start_.downloaded = context_.bytesDownloaded.load();
    start_.decompressed = context_.bytesDecompressed.load();
    start_.runTotal = uint64_t{context_.bytesToDownload.load()} + context_.bytesToDecompress.load();
    start_.downloadBytes = estimator.GetCell(Row::kRowDownload, Row::kColumnDone);
    start_.downloadMillis = estimator.GetCell(Row::kRowDownload, Row::kColumnMillis);
    start_.decompressBytes = estimator.GetCell(Row::kRowDecompress, Row::kColumnDone);
    start_.decompressMillis = estimator.GetCell(Row::kRowDecompress, Row::kColumnMillis);
    carry_.start = start_;
}

void FileTransfer::SetState(int state, uint32_t processed) {
    progress_.state = state;
    progress_.processed = processed;
}

std::optional<int> FileTransfer::Step(int state) {
    switch (state) {
        case kHttpGetTransferring:
            Transferring();
            return std::nullopt;
        case kHttpGetInflating:
            Inflating();
            return std::nullopt;
        case kHttpGetCopying:
            Copying();
            return std::nullopt;
        case kHttpGetComplete:
            return Complete();
        case kHttpGetFailed:
            return Failed();
        case kHttpGetAborted:
            return Aborted();
        default:
            return std::nullopt;
    }
}

void FileTransfer::Transferring() {
    const uint32_t received = job_.GetBytesReceived();
    if (request_.downloadSize <= 0 || received == progress_.received) {
        return;
    }
    progress_.received = received;
    if (counts_ && !context_.abort.load()) {
        UpdateCells();
    }
    NoteKeptBytes();
    carry_.shownReceived = std::max(carry_.shownReceived, received);
    context_.bytesDownloaded.store(start_.downloaded + carry_.shownReceived);
    if (request_.reporting) {
        downloader_.ReportOverallProgress();
        int percent = 0;
        Percent(carry_.shownReceived, request_.downloadSize, &percent);
        events_.OnProgress(percent, kChannelDownload);
    }
    RefreshEstimateWhenCounting();
}

// Once per attempt, whichever state the poller sees first: what an earlier attempt of this run
// received is this run's; the rest of what the job resumed an earlier run kept.
void FileTransfer::NoteKeptBytes() {
    const uint64_t resumed = job_.GetBytesResumed();
    if (resumed == 0 || progress_.keptNoted) {
        return;
    }
    progress_.keptNoted = true;
    if (resumed > carry_.receivedEarlier) {
        events_.OnBytesKept(resumed - carry_.receivedEarlier);
    }
}

void FileTransfer::Inflating() {
    if (!counts_) {
        return;
    }
    EnterPhase(&progress_.inflatingSeen, kChannelDownload, kActivityDecompressing,
               kChannelDecompress);
    const uint32_t inflated = job_.GetBytesInflated();
    if (inflated != progress_.inflated && !context_.abort.load()) {
        progress_.inflated = inflated;
        UpdateCells();
        context_.bytesDecompressed.store(start_.decompressed + inflated);
        int percent = 0;
        if (request_.reporting && Percent(inflated, request_.fileSize, &percent)) {
            events_.OnProgress(percent, kChannelDecompress);
        }
    }
    RefreshEstimateWhenCounting();
}

// The first poll that sees a phase fills the bar of the one before and starts its own.
void FileTransfer::EnterPhase(bool* seen, int endedChannel, int activity, int startedChannel) {
    if (*seen) {
        return;
    }
    *seen = true;
    progress_.processed = 0;
    if (request_.reporting) {
        events_.OnProgress(100, endedChannel);
        events_.NotifyFile(local_.c_str(), activity);
        events_.OnProgress(0, startedChannel);
    }
}

void FileTransfer::Copying() {
    if (!counts_) {
        return;
    }
    EnterPhase(&progress_.copyingSeen, kChannelDecompress, kActivityCopying, kChannelCopy);
    RefreshEstimateWhenCounting();
}

int FileTransfer::Complete() {
    NoteKeptBytes();
    if (counts_) {
        context_.bytesDownloaded.store(start_.downloaded + job_.GetBytesReceived());
        context_.bytesDecompressed.store(request_.compressed
                                             ? start_.decompressed + job_.GetBytesInflated()
                                             : start_.decompressed);
        if (request_.reporting) {
            if (uint64_t{context_.bytesDownloaded.load()} + context_.bytesDecompressed.load() <=
                start_.runTotal) {
                downloader_.ReportOverallProgress();
            }
            events_.OnProgress(100, kChannelDownload);
            events_.OnProgress(100, kChannelDecompress);
            events_.NotifyFile(local_.c_str(), kActivityFinished);
        }
        UpdateCells();
        context_.estimator->AddToCell(1, Row::kRowFileCount, Row::kColumnDone);
    }
    job_.Abort();
    FinishedNotice();
    return kResultOk;
}

int FileTransfer::Failed() {
    const int code = job_.GetLastErrorCode();
    const bool startOver = mayStartOver_ && job_.MustStartOver();
    const bool otherServer = otherServer_ && (code == kResultBadFile || code == kResultGzip);
    carry_.status = job_.GetStatusCode();
    if (startOver || otherServer || (!lastAttempt_ && job_.IsTransientFailure())) {
        job_.Abort();
        // The bars stay where they were: the next attempt goes on from the same start, with
        // every byte this attempt received counted as this run's.
        NoteKeptBytes();
        carry_.receivedEarlier = std::max(carry_.receivedEarlier, job_.GetBytesReceived());
        carry_.shownReceived = std::max(carry_.shownReceived, job_.GetBytesReceived());
        carry_.retryAfterSeconds = job_.GetRetryAfterSeconds();
        RestoreCounters();
        context_.bytesDownloaded.store(start_.downloaded + carry_.shownReceived);
        return startOver ? kStartOverRequest : otherServer ? kOtherServerRequest : kRetryRequest;
    }
    const char* text = job_.GetLastErrorText();
    const std::string fileName = FileName();
    // A file that fails its proof is reported in the bad file's own words.
    const std::string message = code == kResultBadFile && text ? std::string(text)
                                : text
                                    ? Format("Error downloading %s: %s\n", fileName.c_str(), text)
                                    : Format("Error downloading %s\n", fileName.c_str());
    if (request_.reporting) {
        events_.ReportError(code, message.c_str());
        FailureCause cause;
        cause.code = code;
        cause.httpStatus = job_.GetStatusCode();
        cause.systemError = job_.GetSystemError();
        cause.url = url_;
        cause.localPath = local_;
        events_.NoteFailureCause(cause);
    }
    if (code == kResultWrite) {
        AdviseDiskSpace();
    }
    if (request_.reporting && code != kResultCancelled) {
        events_.StopAfterFailure();
    }
    job_.Abort();
    RestoreCounters();
    FinishedNotice();
    return code;
}

// A write that failed may have met a full disk: say how much room the file needs.
void FileTransfer::AdviseDiskSpace() {
    const uint64_t free = GetFreeDiskSpace(Directory().c_str());
    const int64_t needed = int64_t{request_.downloadSize} + request_.fileSize;
    const uint64_t required =
        static_cast<uint64_t>(std::max<int64_t>(needed, 0)) + kDiskSpaceMargin;
    if (free < required) {
        events_.OnDiskSpaceShort(free, required, DiskSpaceShortText(free, required, true).c_str());
    }
}

int FileTransfer::Aborted() {
    if (counts_) {
        ResetBars();
    }
    RestoreCounters();
    events_.NotifyFile(url_.c_str(), kActivityFinished);
    return kResultCancelled;
}

int FileTransfer::Cancelled() {
    job_.Abort();
    for (;;) {
        const platform::ChangeSignal::Mark mark = job_.Changes().Now();
        if (!job_.IsRunning()) {
            break;
        }
        job_.Changes().WaitForChange(mark, kPollMillis);
    }
    RestoreCounters();
    if (request_.reporting) {
        ResetBars();
        events_.NotifyFile(url_.c_str(), kActivityFinished);
    }
    return kResultCancelled;
}

void FileTransfer::RefreshEstimateWhenCounting() {
    if (start_.runTotal != 0) {
        downloader_.RefreshTimeEstimate();
    }
}

void FileTransfer::UpdateCells() {
    TransferEstimator& estimator = *context_.estimator;
    estimator.SetCell(start_.downloadBytes + job_.GetBytesReceived(), Row::kRowDownload,
                      Row::kColumnDone);
    estimator.SetCell(start_.downloadMillis + job_.GetTransferMillis(), Row::kRowDownload,
                      Row::kColumnMillis);
    estimator.SetCell(start_.decompressBytes + job_.GetBytesInflated(), Row::kRowDecompress,
                      Row::kColumnDone);
    estimator.SetCell(start_.decompressMillis + job_.GetInflateMillis(), Row::kRowDecompress,
                      Row::kColumnMillis);
}

void FileTransfer::RestoreCounters() {
    context_.bytesDownloaded.store(start_.downloaded);
    context_.bytesDecompressed.store(start_.decompressed);
}

void FileTransfer::ResetBars() {
    events_.OnProgress(0, kChannelOverall);
    events_.OnProgress(0, kChannelDownload);
    events_.OnProgress(0, kChannelDecompress);
}

void FileTransfer::FinishedNotice() {
    if (request_.reporting) {
        events_.NotifyFile(url_.c_str(), kActivityFinished);
    }
}

// Polls a memory job until it ends; the request's answer, or kRetryRequest for a passing
// failure (no connection, a cut or stalled body, a server error 5xx) before the last attempt.
int PollMemoryJob(TransferEvents& events, const std::atomic<bool>& abort, HttpGet& job,
                  const std::string& url, bool lastAttempt) {
    int lastState = kHttpGetIdle;
    for (;;) {
        const platform::ChangeSignal::Mark mark = job.Changes().Now();
        const int state = job.GetState();
        if (state != lastState || job.GetBytesProcessed() != 0) {
            lastState = state;
            if (state == kHttpGetFailed) {
                const int code = job.GetLastErrorCode();
                const char* text = job.GetLastErrorText();
                events.Log(text ? Format("Error downloading into memory: %s\n", text).c_str()
                                : "Error downloading into memory\n",
                           kLogChannelEngine);
                job.Abort();
                events.NotifyFile(url.c_str(), kActivityFinished);
                return !lastAttempt && job.IsTransientFailure() ? kRetryRequest : code;
            }
            if (state == kHttpGetComplete || state == kHttpGetAborted) {
                job.Abort();
                events.NotifyFile(url.c_str(), kActivityFinished);
                if (state == kHttpGetAborted) {
                    return kResultCancelled;
                }
                // The body of an error page is the answer only once the attempts are spent.
                if (!lastAttempt && (job.GetStatusCode() >= 500 || job.GetStatusCode() == 429)) {
                    events.Log(
                        Format("The server answered with HTTP status %d\n", job.GetStatusCode())
                            .c_str(),
                        kLogChannelEngine);
                    return kRetryRequest;
                }
                return kResultOk;
            }
        }
        if (abort.load()) {
            events.NotifyFile(url.c_str(), kActivityFinished);
            return kResultCancelled;
        }
        platform::DispatchPending(kMessagesPerPoll);
        // The calling thread's messages keep their pace; the job's end cuts the wait short.
        job.Changes().WaitForChange(mark, kPollMillis);
    }
}

}  // namespace

std::optional<ServerAddress> ServerOfUrl(const char* url) {
    platform::http::UrlParts parts;
    if (url == nullptr || !platform::http::SplitUrl(url, &parts) ||
        parts.scheme != kPatchServerScheme || (parts.path != "/" && !parts.path.empty())) {
        return std::nullopt;
    }
    return ServerAddress{parts.host, parts.port};
}

std::string ServerBusyText(uint32_t millis) {
    return Format("the patch server is busy, retrying in %u s", (millis + 999) / 1000);
}

std::string DownloadUrl(const char* server, int port, const char* remotePath) {
    return BuildUrl(server, port, remotePath != nullptr ? remotePath : "");
}

bool Downloader::EstimateCompletion(int64_t* completionTime) {
    TransferEstimator& estimator = *context_.estimator;
    if (!estimator.Estimate(completionTime)) {
        return false;
    }
    const int64_t now = estimator.Now();
    if (*completionTime < now || *completionTime > now + kLatestSensibleEstimate) {
        return estimator.Estimate(completionTime);
    }
    return true;
}

bool Downloader::RefreshTimeEstimate() {
    int64_t completion = 0;
    if (EstimateCompletion(&completion)) {
        context_.events.OnTimeEstimate(completion,
                                       static_cast<int>(completion - context_.estimator->Now()));
    }
    return true;
}

void Downloader::ReportOverallProgress() {
    int percent = 0;
    if (Percent(context_.bytesDownloaded.load(), context_.bytesToDownload.load(), &percent)) {
        context_.events.OnProgress(percent, kChannelOverall);
    }
}

int Downloader::GetToFile(const DownloadRequest& request) {
    if (context_.abort.load()) {
        return kResultCancelled;
    }
    if (!request.remotePath || !request.localPath) {
        context_.events.ReportError(kResultNullPath, kNullPathText);
        return kResultOk;
    }
    const RetryPolicy policy = GetRetryPolicy();
    bool startedOver = false;
    AttemptCarry carry;
    std::vector<ServerAddress> unproved;  // servers whose body failed this file's proof
    for (int attempt = 0;;) {
        const std::optional<ServerAddress> server = ChooseServer(request, unproved);
        DownloadRequest routed = request;
        if (server) {
            routed.server = server->host.c_str();
            routed.port = server->port;
        }
        // Another server is there for this file when this one is left out of the choice.
        std::vector<ServerAddress> without = unproved;
        if (server) {
            without.push_back(*server);
        }
        const bool another = server && ChooseServer(request, without).has_value();
        const int result =
            FileTransfer(*this, context_, routed, attempt >= policy.retries && !another,
                         !startedOver, another, carry)
                .Run();
        if (result == kStartOverRequest) {
            startedOver = true;
            context_.events.Log(
                Format("Fetching %s again from byte 0\n", request.remotePath).c_str(),
                kLogChannelEngine);
            continue;
        }
        if (result == kOtherServerRequest) {
            context_.events.Log(Format("%s from %s:%d failed its check; it is fetched from "
                                       "another server.\n",
                                       request.remotePath, routed.server, routed.port)
                                    .c_str(),
                                kLogChannelEngine);
            unproved = std::move(without);
            continue;
        }
        if (result != kRetryRequest) {
            return result;
        }
        if (another && LeaveServer(*server, carry.status, attempt >= policy.retries)) {
            attempt = 0;  // the next server has its own retries
            continue;
        }
        const RetryWait wait = NextRetryWait(policy, attempt, carry.retryAfterSeconds);
        if (!WaitFitsCheck(wait)) {
            return kResultConnect;
        }
        if (!Backoff(policy, wait, attempt++, request.remotePath, false)) {
            return kResultCancelled;
        }
    }
}

std::optional<ServerAddress> Downloader::ChooseServer(
    const DownloadRequest& request, const std::vector<ServerAddress>& excluded) const {
    if (context_.servers == nullptr) {
        return std::nullopt;
    }
    return context_.servers->Choose(request.server, request.port, excluded);
}

bool Downloader::LeaveServer(const ServerAddress& server, int status, bool retriesSpent) {
    // A server that answered (a 429, a body cut short) is still there until its retries are
    // spent; one that did not, or answered 5xx, is not to be relied on for the rest of the run.
    if (status != 0 && status < 500 && !retriesSpent) {
        return false;
    }
    if (context_.servers->Leave(server)) {
        context_.events.Log(Format("The server %s:%d is left for the rest of the run (%s).\n",
                                   server.host.c_str(), server.port,
                                   retriesSpent  ? "its retries are spent"
                                   : status != 0 ? Format("HTTP status %d", status).c_str()
                                                 : "no answer")
                                .c_str(),
                            kLogChannelEngine);
    }
    return true;
}

void Downloader::SetCheckLimits(const CheckLimits& limits) {
    gCheckMillis.store(limits.wholeMillis);
    gAttemptSeconds.store(limits.attemptSeconds);
}

CheckLimits Downloader::GetCheckLimits() {
    return {.wholeMillis = gCheckMillis.load(), .attemptSeconds = gAttemptSeconds.load()};
}

void Downloader::StartCheckDeadline() {
    deadline_ = platform::GetTickCount() + gCheckMillis.load();
}

std::optional<int64_t> Downloader::CheckMillisLeft() const {
    if (!deadline_) {
        return std::nullopt;
    }
    return static_cast<int64_t>(static_cast<int32_t>(*deadline_ - platform::GetTickCount()));
}

platform::http::Timeouts Downloader::RequestTimeouts() const {
    platform::http::Timeouts timeouts = HttpGet::DefaultTimeouts();
    const std::optional<int64_t> left = CheckMillisLeft();
    if (!left) {
        return timeouts;
    }
    const long leftSeconds = static_cast<long>(std::max<int64_t>(1, (*left + 999) / 1000));
    const long limit = std::min(gAttemptSeconds.load(), leftSeconds);
    timeouts.connectSeconds = std::min(timeouts.connectSeconds, limit);
    timeouts.stallSeconds = std::min(timeouts.stallSeconds, limit);
    return timeouts;
}

bool Downloader::WaitFitsCheck(const RetryWait& wait) const {
    const std::optional<int64_t> left = CheckMillisLeft();
    if (!left || *left >= int64_t{wait.millis} + kShortestAttemptMillis) {
        return true;
    }
    context_.events.Log(wait.serverAsked
                            ? "The patch server is busy for longer than the update check may "
                              "wait: no more attempts.\n"
                            : "The update check's time is up: no more attempts.\n",
                        kLogChannelEngine);
    return false;
}

Downloader::RetryWait Downloader::NextRetryWait(const RetryPolicy& policy, int attempt,
                                                int64_t retryAfterSeconds) const {
    // Seeded from the system's entropy, not the clock: players started in the same millisecond
    // must not draw the same waits.
    thread_local std::minstd_rand random(std::random_device{}());
    const uint64_t longest = policy.longestWaitMillis;
    const uint64_t delay = uint64_t{policy.firstDelayMillis} << std::min(attempt, 20);
    // A check at start-up is what a whole fleet does at once: its waits are spread wider.
    const bool inCheck = deadline_.has_value();
    const uint64_t low = inCheck ? 50 : 75;
    const uint64_t span = inCheck ? 101 : 51;
    uint64_t millis = delay * (low + random() % span) / 100;
    RetryWait wait;
    if (retryAfterSeconds >= 0) {
        // Up to a quarter more than asked, so that players told the same time come back spread
        // out; a server asking for more than the bound gets the bound less up to a quarter.
        const bool beyond = retryAfterSeconds > static_cast<int64_t>(longest / 1000);
        const uint64_t asked = beyond ? longest : static_cast<uint64_t>(retryAfterSeconds) * 1000;
        const uint64_t spread = asked * (random() % 26) / 100;
        const uint64_t busy = beyond ? longest - spread : asked + spread;
        millis = std::max(millis, busy);
        wait.serverAsked = true;
    }
    wait.millis = static_cast<uint32_t>(std::min(millis, longest));
    return wait;
}

bool Downloader::Backoff(const RetryPolicy& policy, const RetryWait& wait, int attempt,
                         const char* remotePath, bool pumpMessages) {
    context_.events.Log(Format("Retrying %s in %u ms (retry %d of %d)\n", remotePath, wait.millis,
                               attempt + 1, policy.retries)
                            .c_str(),
                        kLogChannelEngine);
    if (wait.serverAsked) {
        context_.events.NotifyFile(ServerBusyText(wait.millis).c_str(), kActivityServerBusy);
    }
    return WaitBeforeRetry(wait.millis, pumpMessages);
}

bool Downloader::WaitBeforeRetry(uint32_t millis, bool pumpMessages) {
    const uint32_t start = platform::GetTickCount();
    while (platform::GetTickCount() - start < millis) {
        if (context_.abort.load() || context_.events.IsCancelled()) {
            return false;
        }
        if (pumpMessages) {
            platform::DispatchPending(kMessagesPerPoll);
        }
        platform::Sleep(kBackoffSliceMillis);
    }
    return !context_.abort.load() && !context_.events.IsCancelled();
}

void Downloader::SetRetryPolicy(const RetryPolicy& policy) {
    gRetries.store(policy.retries);
    gFirstDelayMillis.store(policy.firstDelayMillis);
    gLongestWaitMillis.store(policy.longestWaitMillis);
}

RetryPolicy Downloader::GetRetryPolicy() {
    return {.retries = gRetries.load(),
            .firstDelayMillis = gFirstDelayMillis.load(),
            .longestWaitMillis = gLongestWaitMillis.load()};
}

int Downloader::GetToMemory(std::string* body, uint32_t capacity, const char* server, int port,
                            const char* remotePath, int compressed) {
    body->clear();
    TransferEvents& events = context_.events;
    events.Log("Initializing Get\n", kLogChannelEngine);
    events.Log("Get Initialized\n", kLogChannelEngine);
    if (context_.abort.load()) {
        return kResultCancelled;
    }
    if (!remotePath) {
        events.ReportError(kResultNullPath, kNullPathText);
        return kResultOk;
    }
    events.NotifyFile(nullptr, kActivityDownloadStarted);
    context_.downloadActive = true;
    const int result =
        RunMemoryAttempts(server, port, remotePath, [&](HttpGet& job, const std::string& url) {
            return job.StartToMemory(body, capacity, url.c_str(), OrNull(context_.userName),
                                     OrNull(context_.password), compressed);
        });
    if (result != kResultOk) {
        body->clear();  // a cancel may cut the request off after the body came in
    }
    return result;
}

int Downloader::RunMemoryAttempts(const char* server, int port, const char* remotePath,
                                  const MemoryStart& start,
                                  const std::function<void(const HttpGet&)>& finished) {
    RetryPolicy policy = GetRetryPolicy();
    if (sharedRetries_) {
        policy.retries = std::min(policy.retries, *sharedRetries_);
    }
    DownloadRequest request;
    request.server = server;
    request.port = port;
    for (int attempt = 0;;) {
        const std::optional<ServerAddress> chosen = ChooseServer(request, {});
        const std::string url = chosen ? BuildUrl(chosen->host.c_str(), chosen->port, remotePath)
                                       : BuildUrl(server, port, remotePath);
        const bool another = chosen && ChooseServer(request, {*chosen}).has_value();
        if (const std::optional<int64_t> left = CheckMillisLeft(); left && *left <= 0) {
            context_.events.Log("The update check's time is up: no more attempts.\n",
                                kLogChannelEngine);
            context_.events.NotifyFile(url.c_str(), kActivityFinished);
            return kResultConnect;
        }
        // The job borrows the URL, which outlives it.
        HttpGet job(context_.events);
        job.SetProgramPath(context_.programPath);
        job.SetTimeouts(RequestTimeouts());
        job.SetRunner(JobRunner());
        if (start(job, url) != 0) {
            context_.events.NotifyFile(url.c_str(), kActivityFinished);
            lastMemoryCause_ = FailureCause{};
            lastMemoryCause_.code = -1;
            lastMemoryCause_.url = url;
            return -1;
        }
        const int result = PollMemoryJob(context_.events, context_.abort, job, url,
                                         attempt >= policy.retries && !another);
        if (result != kRetryRequest) {
            lastMemoryCause_ = FailureCause{};
            lastMemoryCause_.code = result;
            lastMemoryCause_.httpStatus = job.GetStatusCode();
            lastMemoryCause_.systemError = result != kResultOk ? job.GetSystemError() : 0;
            lastMemoryCause_.bodyTooLarge = result != kResultOk && job.BodyWasTooLarge();
            lastMemoryCause_.url = url;
            if (finished) {
                finished(job);
            }
            return result;
        }
        const int failure = job.GetLastErrorCode() != 0 ? job.GetLastErrorCode() : kResultRead;
        const RetryWait wait = NextRetryWait(policy, attempt, job.GetRetryAfterSeconds());
        job.Finish();
        if (another && LeaveServer(*chosen, job.GetStatusCode(), attempt >= policy.retries)) {
            attempt = 0;  // the next server has its own retries
            continue;
        }
        if (!WaitFitsCheck(wait)) {
            lastMemoryCause_ = FailureCause{};
            lastMemoryCause_.code = failure;
            lastMemoryCause_.httpStatus = job.GetStatusCode();
            lastMemoryCause_.systemError = job.GetSystemError();
            lastMemoryCause_.busySeconds =
                wait.serverAsked ? static_cast<int>((wait.millis + 999) / 1000) : 0;
            lastMemoryCause_.url = url;
            return failure;
        }
        if (sharedRetries_) {
            --*sharedRetries_;
        }
        // The dialog thread may be the caller (a retrieval): its messages keep being handled.
        if (!Backoff(policy, wait, attempt++, remotePath, true)) {
            return kResultCancelled;
        }
    }
}

std::optional<std::string> Downloader::DownloadToMemory(uint32_t size, const char* server, int port,
                                                        const char* remotePath, int compressed) {
    if (size == 0 || !server || !remotePath) {
        return std::nullopt;
    }
    std::string text;
    if (GetToMemory(&text, size, server, port, remotePath, compressed) != kResultOk) {
        return std::nullopt;
    }
    text.resize(strnlen(text.data(), text.size()));
    return text;
}

std::optional<std::string> Downloader::DownloadBytes(uint32_t capacity, const char* server,
                                                     int port, const char* remotePath) {
    BodyValidators fresh;
    bool unchanged = false;
    return DownloadBytesIfChanged(capacity, server, port, remotePath, BodyValidators{}, &fresh,
                                  &unchanged);
}

std::optional<std::string> Downloader::DownloadBytesIfChanged(uint32_t capacity, const char* server,
                                                              int port, const char* remotePath,
                                                              const BodyValidators& known,
                                                              BodyValidators* fresh,
                                                              bool* unchanged) {
    *unchanged = false;
    *fresh = BodyValidators{};
    if (capacity < 2 || !server || !remotePath || context_.abort.load()) {
        return std::nullopt;
    }
    TransferEvents& events = context_.events;
    events.NotifyFile(nullptr, kActivityDownloadStarted);
    context_.downloadActive = true;
    std::string body;
    int status = 0;
    const int result = RunMemoryAttempts(
        server, port, remotePath,
        [&](HttpGet& job, const std::string& url) {
            job.SetCondition(known);
            return job.StartToMemory(&body, capacity, url.c_str(), OrNull(context_.userName),
                                     OrNull(context_.password), 0);
        },
        [&](const HttpGet& job) {
            status = job.GetStatusCode();
            *fresh = job.GetResponseValidators();
        });
    if (result != kResultOk) {
        *fresh = BodyValidators{};
        return std::nullopt;
    }
    *unchanged = status == kHttpNotModified && !known.Empty();
    return body;
}
