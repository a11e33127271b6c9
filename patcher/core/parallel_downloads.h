// ParallelDownloads: the driver's WholeFileQueue. During a download phase it keeps up to
// ParallelDownloadLimit() whole-file downloads in flight beside the worker's walk, each on a slot
// thread of its own with a Downloader of its own, and as many more waiting, so that a slot starts
// its next file as soon as one ends; it merges what they report into the one stream
// of notifications a run has: the current file is the one whose bytes arrived last, the overall
// bar, the byte counters and the transfer accounting add up all of them, and the first failure
// stops them all. The worker calls BeginPhase, EndPhase and the queue's operations; Stop may come
// from any thread. The driver owns it and what it borrows (DownloadContext, the Downloader), and
// outlives it; slot threads run only between BeginPhase and EndPhase.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "patcher/files/whole_file_queue.h"
#include "patcher/transfer/downloader.h"
#include "platform/mutex.h"

// The most downloads in flight at once: the connection pool keeps this many kept-alive
// connections.
constexpr int kMaxParallelDownloads = 8;
// The environment variable that overrides the build's setting for the next download phase.
constexpr char kParallelDownloadsVariable[] = "CROWNFALL_PARALLEL_DOWNLOADS";

// How many whole-file downloads a download phase keeps in flight: CROWNFALL_PARALLEL_DOWNLOADS
// when it holds a whole number from 1 up (above 8 counts as 8), else the build's setting. 1 runs
// one file after another, exactly as without the queue.
int ParallelDownloadLimit();

class ParallelDownloads final : public WholeFileQueue {
  public:
    // context: the driver's own, as its Downloader has it; estimates: that Downloader, which
    // turns the merged accounting into the overall bar and the time estimate.
    ParallelDownloads(const DownloadContext& context, Downloader& estimates);
    // Stops and joins slot threads still running (only when the driver goes away mid-phase).
    ~ParallelDownloads();
    ParallelDownloads(const ParallelDownloads&) = delete;
    ParallelDownloads& operator=(const ParallelDownloads&) = delete;

    // Worker, before the walk of a download phase: reads the limit, lowers the stop, and starts
    // the slot threads when more than one download may be in flight.
    void BeginPhase();
    // Worker, after the walk: lets what is in flight end, then ends the slot threads.
    void EndPhase();
    // Any thread (the user's cancel): every download in flight stops and none starts until the
    // next phase. Takes no lock, so a notification that is being delivered may call it.
    void Stop() { stop_.store(true); }

    bool IsParallel() const override { return !slots_.empty(); }
    int WaitForRoom(const std::string& target) override;
    int Start(WholeFileJob job) override;
    int Drain() override;
    bool TakeCancelReport() override;

  private:
    struct Slot;
    class SlotEvents;
    struct Notice;
    // A job handed to the queue, numbered in the order the walk started them.
    struct Queued {
        WholeFileJob job;
        uint64_t sequence;
    };
    // A job whose answer waits for the worker.
    struct Ended {
        WholeFileJob job;
        int result;
    };

    // --- Slot threads ------------------------------------------------------------------------
    // Takes the waiting jobs one after another.
    uint32_t RunSlot(Slot& slot);
    int Fetch(Slot& slot, const WholeFileJob& job);
    // What a slot's Downloader reports (SlotEvents forwards here); each takes eventsLock_.
    bool SlotNotice(Slot& slot, const char* path, int activity);
    bool SlotProgress(Slot& slot, int percent, int channel);
    bool SlotError(Slot& slot, int code, const char* text);
    bool SlotDiskSpace(Slot& slot, uint64_t freeBytes, uint64_t neededBytes, const char* text);
    void BeginRequest(Slot& slot);
    void EndRequest(Slot& slot);
    // Whether a notice about slot's file reaches the patcher.
    bool ShowsFile(Slot& slot, bool announce, bool force) REQUIRES(eventsLock_);
    // The driver's counters and accounting = what they were when the batch began + every
    // slot's share; with report, the overall bar and the time estimate follow.
    void Refresh(bool report) REQUIRES(eventsLock_);

    // --- Worker -----------------------------------------------------------------------------
    // Hands the ended downloads back to their nodes, strictly in the order they were started:
    // each once every download started before it has been handed back.
    void FinishEnded();
    bool HandBackDue() const REQUIRES(queueLock_);
    bool HasRoomFor(const std::string& target) const REQUIRES(queueLock_);
    // Before the first download after the worker last touched the counters itself, and after
    // the last one (every slot idle).
    void BeginBatch();
    void EndBatch();
    int StopResult() const;
    void JoinSlots();

    // --- Constant after construction --------------------------------------------------------
    DownloadContext context_;
    Downloader& estimates_;

    // --- Worker only ------------------------------------------------------------------------
    // Created by BeginPhase, destroyed by EndPhase; constant in between, so slot threads may
    // read every slot's atomics without a lock.
    std::vector<std::unique_ptr<Slot>> slots_;
    bool batchOpen_ = false;
    bool cancelReported_ = false;
    bool stopHandled_ = false;   // the failure's close-out and stop were sent
    uint64_t nextSequence_ = 0;  // the sequence Start gives the next job

    // --- Shared: atomic ---------------------------------------------------------------------
    std::atomic<bool> stop_{false};    // every slot's abort flag
    std::atomic<bool> failed_{false};  // a file failed: the run stops with failCode_
    std::atomic<int> failCode_{0};

    // --- Guarded by queueLock_: the jobs not yet handed back --------------------------------
    mutable platform::Mutex queueLock_;
    platform::CondVar jobWaiting_;  // a job waits, or the pool is quitting (slots wait)
    // A slot took a waiting job or ended one (the worker waits).
    platform::CondVar queueChanged_;
    std::deque<Queued> waiting_ GUARDED_BY(queueLock_);
    std::map<uint64_t, Ended> ended_ GUARDED_BY(queueLock_);  // by sequence
    // The targets of the jobs waiting, running or ended, until handed back (PathKey).
    std::multiset<std::string> targets_ GUARDED_BY(queueLock_);
    uint64_t nextToHandBack_ GUARDED_BY(queueLock_) = 0;  // the sequence FinishEnded hands back
    bool quitting_ GUARDED_BY(queueLock_) = false;

    // --- Guarded by eventsLock_: what the patcher has been shown ----------------------------
    // Held while a notification is delivered, so that the notices of different files never
    // overtake one another.
    platform::Mutex eventsLock_;
    Slot* current_ GUARDED_BY(eventsLock_) = nullptr;      // the file shown as current, or none
    Slot* failingSlot_ GUARDED_BY(eventsLock_) = nullptr;  // the file whose failure stopped the run
    uint32_t lastOverall_ GUARDED_BY(eventsLock_) = 0;  // bytes downloaded when the bar last moved
    uint32_t batchStartTick_ GUARDED_BY(eventsLock_) = 0;
    struct {
        uint32_t downloaded = 0;
        uint32_t decompressed = 0;
        uint32_t downloadDone = 0;
        uint32_t downloadMillis = 0;
        uint32_t decompressDone = 0;
        uint32_t decompressMillis = 0;
        uint32_t filesDone = 0;
    } base_ GUARDED_BY(eventsLock_);
};
