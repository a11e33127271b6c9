#include "patcher/core/parallel_downloads.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "patcher/files/file_node.h"
#include "patcher/transfer/result_codes.h"
#include "patcher/transfer/staging.h"
#include "patcher/transfer/transfer_estimator.h"
#include "patcher/transfer/transfer_events.h"
#include "platform/shell.h"
#include "platform/thread.h"

#ifndef CROWNFALL_PARALLEL_DOWNLOADS
#define CROWNFALL_PARALLEL_DOWNLOADS 4
#endif

namespace {

constexpr int kBuiltLimit = CROWNFALL_PARALLEL_DOWNLOADS;
static_assert(kBuiltLimit >= 1 && kBuiltLimit <= kMaxParallelDownloads);

using Row = TransferEstimator;

// One file whatever the separators and the letter case, as the platform layer finds names: the
// key two paths of one file share.
std::string PathKey(const std::string& path) {
    std::string key = path;
    for (char& c : key) {
        c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return key;
}

}  // namespace

int ParallelDownloadLimit() {
    const std::optional<std::string> setting =
        platform::GetEnvironmentVariable(kParallelDownloadsVariable);
    if (!setting || setting->empty() || !std::all_of(setting->begin(), setting->end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        })) {
        return kBuiltLimit;
    }
    // More digits than any count needs still mean "as many as there may be".
    const long value = setting->size() > 3 ? kMaxParallelDownloads : std::atol(setting->c_str());
    if (value < 1) {
        return kBuiltLimit;
    }
    return static_cast<int>(std::min<long>(value, kMaxParallelDownloads));
}

// The latest file notice of a slot's current download, for announcing it when it becomes the
// current file.
struct ParallelDownloads::Notice {
    std::optional<std::string> path;
    int activity = 0;
};

// What a slot's Downloader and its job report, turned into the pool's merged notifications.
// Called on the slot thread and the job's thread.
class ParallelDownloads::SlotEvents final : public TransferEvents {
  public:
    SlotEvents(ParallelDownloads& pool, Slot& slot) : pool_(pool), slot_(slot) {}

    void Log(const char* text, int channel) override { Driver().Log(text, channel); }
    bool NotifyFile(const char* path, int activity) override {
        return pool_.SlotNotice(slot_, path, activity);
    }
    bool NotifyFirstData() override {
        platform::MutexLock lock(pool_.eventsLock_);
        return Driver().NotifyFirstData();
    }
    bool ResetProgress(int maximum, int channel) override {
        platform::MutexLock lock(pool_.eventsLock_);
        return !pool_.ShowsFile(slot_, true, false) || Driver().ResetProgress(maximum, channel);
    }
    bool OnProgress(int percent, int channel) override {
        return pool_.SlotProgress(slot_, percent, channel);
    }
    bool ReportError(int code, const char* text) override {
        return pool_.SlotError(slot_, code, text);
    }
    bool OnDiskSpaceShort(uint64_t freeBytes, uint64_t neededBytes, const char* text) override {
        return pool_.SlotDiskSpace(slot_, freeBytes, neededBytes, text);
    }
    // A slot sees no run total, so its Downloader never asks; the pool estimates for all.
    bool OnTimeEstimate(int64_t, int) override { return true; }
    bool OnInternetOpened() override {
        platform::MutexLock lock(pool_.eventsLock_);
        return Driver().OnInternetOpened();
    }
    bool OnRequestSent() override {
        platform::MutexLock lock(pool_.eventsLock_);
        return Driver().OnRequestSent();
    }
    // A stopped pool is a cancel for its jobs: none installs its file any more.
    bool IsCancelled() const override {
        return pool_.stop_.load() || pool_.context_.events.IsCancelled();
    }
    int GetConnectionType() const override { return pool_.context_.events.GetConnectionType(); }
    bool FileCopy(const char* source, const char* destination, int64_t expectedSize) override;
    // The worker stops the run once every other download has ended (Drain): the close-out
    // requests must not overlap them.
    void StopAfterFailure() override {}
    WorkJournal& Journal() override { return Driver().Journal(); }
    // Only the failure that stopped the run is the one the player hears about.
    void NoteFailureCause(const FailureCause& cause) override {
        platform::MutexLock lock(pool_.eventsLock_);
        if (pool_.failingSlot_ == &slot_) {
            Driver().NoteFailureCause(cause);
        }
    }
    void OnBytesKept(uint64_t bytes) override { Driver().OnBytesKept(bytes); }

  private:
    TransferEvents& Driver() const { return pool_.context_.events; }

    ParallelDownloads& pool_;
    Slot& slot_;
};

struct ParallelDownloads::Slot {
    explicit Slot(ParallelDownloads& pool)
        : events(pool, *this),
          downloader(DownloadContext{.events = events,
                                     .estimator = estimator,
                                     .abort = pool.stop_,
                                     .bytesDownloaded = downloaded,
                                     .bytesToDownload = noRunTotal,
                                     .bytesDecompressed = decompressed,
                                     .bytesToDecompress = noRunTotal,
                                     .downloadActive = downloadActive,
                                     .userName = pool.context_.userName,
                                     .password = pool.context_.password,
                                     .programPath = pool.context_.programPath,
                                     .servers = pool.context_.servers}) {}

    // --- Constant after construction --------------------------------------------------------
    SlotEvents events;

    // --- Written by the slot's Downloader on the slot thread; read anywhere -----------------
    // The slot's share of the run since the batch began; the worker zeroes them between
    // batches, while the slot is idle.
    std::unique_ptr<TransferEstimator> estimator = std::make_unique<TransferEstimator>();
    std::atomic<uint32_t> downloaded{0};
    std::atomic<uint32_t> decompressed{0};
    // Stays 0: without a run total the Downloader leaves the overall bar and the time estimate
    // to the pool, which sees every download.
    std::atomic<uint32_t> noRunTotal{0};
    bool downloadActive = false;  // the driver's flag is set by Start
    Downloader downloader;

    // --- Guarded by the pool's eventsLock_ --------------------------------------------------
    std::optional<Notice> notice;
    uint64_t seenBytes = 0;  // downloaded + decompressed at the slot's latest event

    // Last, so that it is joined before the rest goes.
    platform::Thread thread;
};

bool ParallelDownloads::SlotEvents::FileCopy(const char* source, const char* destination,
                                             int64_t expectedSize) {
    return ::FileCopy(*this, *slot_.estimator, source, destination, expectedSize);
}

ParallelDownloads::ParallelDownloads(const DownloadContext& context, Downloader& estimates)
    : context_(context), estimates_(estimates) {}

ParallelDownloads::~ParallelDownloads() {
    Stop();
    JoinSlots();
}

// --- Phases (worker) ----------------------------------------------------------------------------

void ParallelDownloads::BeginPhase() {
    stop_.store(false);
    failed_.store(false);
    failCode_.store(0);
    cancelReported_ = false;
    stopHandled_ = false;
    {
        platform::MutexLock lock(eventsLock_);
        current_ = nullptr;
        failingSlot_ = nullptr;
    }
    JoinSlots();  // a phase that ended early may have left its slots
    const int limit = ParallelDownloadLimit();
    if (limit <= 1) {
        return;
    }
    {
        // What a phase left that ended early is never handed back.
        platform::MutexLock lock(queueLock_);
        quitting_ = false;
        waiting_.clear();
        ended_.clear();
        targets_.clear();
        nextToHandBack_ = nextSequence_;
    }
    for (int i = 0; i < limit; ++i) {
        auto slot = std::make_unique<Slot>(*this);
        Slot& started = *slot;
        if (!started.thread.Start([this, &started] { return RunSlot(started); })) {
            break;  // fewer slots, or none: then every file is fetched in place
        }
        slots_.push_back(std::move(slot));
    }
}

void ParallelDownloads::EndPhase() {
    if (slots_.empty()) {
        return;
    }
    Drain();
    JoinSlots();
}

void ParallelDownloads::JoinSlots() {
    {
        platform::MutexLock lock(queueLock_);
        quitting_ = true;
    }
    jobWaiting_.NotifyAll();
    for (const std::unique_ptr<Slot>& slot : slots_) {
        slot->thread.Join();
    }
    slots_.clear();
}

// --- The queue (worker) -------------------------------------------------------------------------

int ParallelDownloads::WaitForRoom(const std::string& target) {
    for (;;) {
        FinishEnded();
        if (stop_.load()) {
            return Drain();
        }
        platform::MutexLock lock(queueLock_);
        if (HasRoomFor(target)) {
            return 0;
        }
        while (!HandBackDue() && !HasRoomFor(target)) {
            queueChanged_.Wait(lock);
        }
    }
}

int ParallelDownloads::Start(WholeFileJob job) {
    if (stop_.load()) {
        return Drain();
    }
    if (!batchOpen_) {
        BeginBatch();
    }
    context_.downloadActive = true;
    {
        platform::MutexLock lock(queueLock_);
        targets_.insert(PathKey(job.target));
        waiting_.push_back({std::move(job), nextSequence_++});
    }
    jobWaiting_.NotifyOne();
    return 0;
}

int ParallelDownloads::Drain() {
    for (;;) {
        FinishEnded();
        platform::MutexLock lock(queueLock_);
        // Jobs are numbered one after another and handed back in that order: once the next
        // to hand back is the next to start, nothing is in flight.
        if (nextToHandBack_ == nextSequence_) {
            break;
        }
        while (!HandBackDue()) {
            queueChanged_.Wait(lock);
        }
    }
    EndBatch();
    if (!stop_.load()) {
        return 0;
    }
    // The failure's own report went out when it happened; the rest of the stop (close-out
    // requests, OnStop, the cancelled flag) waits until no other download is in flight.
    if (failed_.load() && failCode_.load() != kResultCancelled && !stopHandled_) {
        stopHandled_ = true;
        context_.events.StopAfterFailure();
    }
    return StopResult();
}

bool ParallelDownloads::TakeCancelReport() {
    if (failed_.load() || cancelReported_) {
        return false;
    }
    cancelReported_ = true;
    return true;
}

int ParallelDownloads::StopResult() const {
    return failed_.load() ? failCode_.load() : kResultCancelled;
}

void ParallelDownloads::FinishEnded() {
    std::vector<Ended> ready;
    {
        platform::MutexLock lock(queueLock_);
        for (auto next = ended_.find(nextToHandBack_); next != ended_.end();
             next = ended_.find(++nextToHandBack_)) {
            targets_.erase(targets_.find(PathKey(next->second.job.target)));
            ready.push_back(std::move(next->second));
            ended_.erase(next);
        }
    }
    // Outside the lock: a node's end may report, and the slots go on meanwhile.
    for (Ended& one : ready) {
        one.job.node->FinishWholeFile(one.result, one.job);
    }
}

bool ParallelDownloads::HandBackDue() const {
    return ended_.count(nextToHandBack_) != 0;
}

bool ParallelDownloads::HasRoomFor(const std::string& target) const {
    // Two downloads of one file would race for its name; the later one waits until the earlier
    // has been handed back, so the file ends as the later entry of the manifest has it, as one
    // at a time.
    if (targets_.count(PathKey(target)) != 0) {
        return false;
    }
    // One job waits for each slot, so that a slot whose download ends starts the next at once
    // rather than after the walk has come back to the queue.
    return waiting_.size() < slots_.size();
}

void ParallelDownloads::BeginBatch() {
    platform::MutexLock lock(eventsLock_);
    const TransferEstimator& estimator = *context_.estimator;
    base_.downloaded = context_.bytesDownloaded.load();
    base_.decompressed = context_.bytesDecompressed.load();
    base_.downloadDone = estimator.GetCell(Row::kRowDownload, Row::kColumnDone);
    base_.downloadMillis = estimator.GetCell(Row::kRowDownload, Row::kColumnMillis);
    base_.decompressDone = estimator.GetCell(Row::kRowDecompress, Row::kColumnDone);
    base_.decompressMillis = estimator.GetCell(Row::kRowDecompress, Row::kColumnMillis);
    base_.filesDone = estimator.GetCell(Row::kRowFileCount, Row::kColumnDone);
    for (const std::unique_ptr<Slot>& slot : slots_) {
        slot->downloaded.store(0);
        slot->decompressed.store(0);
        slot->estimator->Reset();
    }
    lastOverall_ = base_.downloaded;
    batchStartTick_ = platform::GetTickCount();
    batchOpen_ = true;
}

void ParallelDownloads::EndBatch() {
    if (!batchOpen_) {
        return;
    }
    platform::MutexLock lock(eventsLock_);
    Refresh(false);
    current_ = nullptr;
    batchOpen_ = false;
}

// --- Slot threads -------------------------------------------------------------------------------

uint32_t ParallelDownloads::RunSlot(Slot& slot) {
    platform::MutexLock lock(queueLock_);
    for (;;) {
        while (waiting_.empty() && !quitting_) {
            jobWaiting_.Wait(lock);
        }
        if (quitting_) {
            return 0;
        }
        Queued taken = std::move(waiting_.front());
        waiting_.pop_front();
        queueChanged_.NotifyOne();  // room for the walk's next job
        lock.Unlock();
        // A job still waiting when the run stopped ends unstarted with the stop's result, as it
        // would have had the walk not come to it yet.
        const int result = stop_.load() ? StopResult() : Fetch(slot, taken.job);
        lock.Lock();
        ended_.emplace(taken.sequence, Ended{std::move(taken.job), result});
        queueChanged_.NotifyOne();
    }
}

int ParallelDownloads::Fetch(Slot& slot, const WholeFileJob& job) {
    BeginRequest(slot);
    const int result = slot.downloader.GetToFile({.server = job.server.c_str(),
                                                  .port = job.port,
                                                  .remotePath = job.remotePath.c_str(),
                                                  .localPath = job.target.c_str(),
                                                  .compressed = job.compressed,
                                                  .downloadSize = job.downloadSize,
                                                  .fileSize = job.fileSize,
                                                  .useTemporary = true,
                                                  .reporting = true,
                                                  .proof = job.proof});
    EndRequest(slot);
    return result;
}

void ParallelDownloads::BeginRequest(Slot& slot) {
    platform::MutexLock lock(eventsLock_);
    slot.notice.reset();
    slot.seenBytes = uint64_t{slot.downloaded.load()} + slot.decompressed.load();
}

void ParallelDownloads::EndRequest(Slot& slot) {
    platform::MutexLock lock(eventsLock_);
    if (current_ == &slot) {
        current_ = nullptr;
    }
    Refresh(true);
}

bool ParallelDownloads::SlotNotice(Slot& slot, const char* path, int activity) {
    platform::MutexLock lock(eventsLock_);
    Refresh(true);
    const bool shows = ShowsFile(slot, false, false);
    slot.notice =
        Notice{path != nullptr ? std::optional<std::string>(path) : std::nullopt, activity};
    return !shows || context_.events.NotifyFile(path, activity);
}

bool ParallelDownloads::SlotProgress(Slot& slot, int percent, int channel) {
    platform::MutexLock lock(eventsLock_);
    Refresh(true);
    return !ShowsFile(slot, true, false) || context_.events.OnProgress(percent, channel);
}

bool ParallelDownloads::SlotError(Slot& slot, int code, const char* text) {
    platform::MutexLock lock(eventsLock_);
    // Once the run is stopping, what the other downloads meet on their way out is not news.
    if (stop_.load()) {
        return true;
    }
    failingSlot_ = &slot;
    failCode_.store(code);
    failed_.store(true);
    stop_.store(true);
    ShowsFile(slot, true, true);
    return context_.events.ReportError(code, text);
}

bool ParallelDownloads::SlotDiskSpace(Slot& slot, uint64_t freeBytes, uint64_t neededBytes,
                                      const char* text) {
    platform::MutexLock lock(eventsLock_);
    return failingSlot_ != &slot || context_.events.OnDiskSpaceShort(freeBytes, neededBytes, text);
}

// A file becomes the current one when its bytes arrive (or when no file is current, or by
// force); its latest notice then names it first, so that the file shown is always the one the
// bars measure. Once a failure has stopped the run, only the failed file is shown.
bool ParallelDownloads::ShowsFile(Slot& slot, bool announce, bool force) {
    const uint64_t bytes = uint64_t{slot.downloaded.load()} + slot.decompressed.load();
    const bool arrived = bytes != slot.seenBytes;
    slot.seenBytes = bytes;
    if (failingSlot_ != nullptr && failingSlot_ != &slot) {
        return false;
    }
    if (current_ == &slot) {
        return true;
    }
    if (current_ != nullptr && !arrived && !force) {
        return false;
    }
    current_ = &slot;
    if (announce && slot.notice) {
        context_.events.NotifyFile(slot.notice->path ? slot.notice->path->c_str() : nullptr,
                                   slot.notice->activity);
    }
    return true;
}

void ParallelDownloads::Refresh(bool report) {
    uint32_t downloaded = base_.downloaded;
    uint32_t decompressed = base_.decompressed;
    uint32_t downloadDone = 0;
    uint32_t downloadMillis = 0;
    uint32_t decompressDone = 0;
    uint32_t decompressMillis = 0;
    uint32_t filesDone = 0;
    for (const std::unique_ptr<Slot>& slot : slots_) {
        const TransferEstimator& cells = *slot->estimator;
        downloaded += slot->downloaded.load();
        decompressed += slot->decompressed.load();
        downloadDone += cells.GetCell(Row::kRowDownload, Row::kColumnDone);
        downloadMillis += cells.GetCell(Row::kRowDownload, Row::kColumnMillis);
        decompressDone += cells.GetCell(Row::kRowDecompress, Row::kColumnDone);
        decompressMillis += cells.GetCell(Row::kRowDecompress, Row::kColumnMillis);
        filesDone += cells.GetCell(Row::kRowFileCount, Row::kColumnDone);
    }
    context_.bytesDownloaded.store(downloaded);
    context_.bytesDecompressed.store(decompressed);

    // The downloads overlap, so their times add up to more than the time that passed: the
    // estimator learns the rate of all of them together from the time that did pass.
    const uint32_t elapsed = platform::GetTickCount() - batchStartTick_;
    TransferEstimator& estimator = *context_.estimator;
    estimator.SetCell(base_.downloadDone + downloadDone, Row::kRowDownload, Row::kColumnDone);
    estimator.SetCell(base_.downloadMillis + std::min(downloadMillis, elapsed), Row::kRowDownload,
                      Row::kColumnMillis);
    estimator.SetCell(base_.decompressDone + decompressDone, Row::kRowDecompress, Row::kColumnDone);
    estimator.SetCell(base_.decompressMillis + std::min(decompressMillis, elapsed),
                      Row::kRowDecompress, Row::kColumnMillis);
    estimator.SetCell(base_.filesDone + filesDone, Row::kRowFileCount, Row::kColumnDone);

    if (!report || stop_.load()) {
        return;
    }
    if (downloaded != lastOverall_) {
        lastOverall_ = downloaded;
        estimates_.ReportOverallProgress();
    }
    if (uint64_t{context_.bytesToDownload.load()} + context_.bytesToDecompress.load() != 0) {
        estimates_.RefreshTimeEstimate();
    }
}
