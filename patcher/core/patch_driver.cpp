/*
 * Starts, waits for and ends the runs of one worker thread that retrieves a manifest, scans files
 * or patches them. A start method joins the previous thread, fills request_, sets workerRunning_
 * and launches WorkerMain, which picks the phase by mode and clears the flag at its end. Waiting
 * threads sleep on workerChanged_ and look at the flag again after each wake. StartRetrieval has
 * to come first, because the scan and patch starts refuse to run until initialised_ is set.
 */
#include "patcher/core/patch_driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "patcher/core/patcher.h"
#include "patcher/manifest/manifest_node.h"
#include "patcher/transfer/text_format.h"
#include "patcher/transfer/transfer_estimator.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/window.h"

namespace {

// The thread-local marks the WorkerThread whose body runs on this thread, so that a body can
// recognise a CloseHandle or Wait on itself.
thread_local const WorkerThread* currentWorkerThread = nullptr;
// Ids come from this counter, not from the operating system; UINT32_MAX in threadId_ means that no
// handle is held.
std::atomic<uint32_t> nextThreadId{1};

constexpr uint32_t kWaitSleepMillis = 10;
constexpr uint32_t kScanStartSleepMillis = 100;
constexpr int kMessagesPerPass = 5;

}  // namespace

// --- WorkerThread -------------------------------------------------------------------------------

WorkerThread::WorkerThread(int priority) : priority_(priority) {}

WorkerThread::~WorkerThread() {
    Wait();
}

bool WorkerThread::Start(Entry entry, void* argument) {
    // Null keeps the stored value, so a later Start can repeat the last body. The replacement is
    // stored even when the call then returns false because a handle is held.
    if (entry != nullptr) {
        entry_ = entry;
    }
    if (argument != nullptr) {
        argument_ = argument;
    }
    if (thread_) {
        return false;
    }
    auto thread = std::make_unique<platform::Thread>();
    thread->SetPriority(priority_);
    // The thread gets copies, so a later Start that replaces entry_ or argument_ cannot change
    // what a running thread executes.
    const Entry body = entry_;
    void* const bodyArgument = argument_;
    const bool started = thread->Start([this, body, bodyArgument]() -> uint32_t {
        // Set before the body runs, so IsCurrentThread answers correctly even if the body gets
        // ahead of the assignment to thread_ below.
        currentWorkerThread = this;
        return body != nullptr ? body(bodyArgument) : 0;
    });
    if (!started) {
        return false;
    }
    // Stored only after a successful start, so a failed one leaves no handle and Start can be
    // tried again.
    thread_ = std::move(thread);
    threadId_ = nextThreadId.fetch_add(1);
    return true;
}

void WorkerThread::SetPriority(int priority) {
    priority_ = priority;
    if (thread_) {
        thread_->SetPriority(priority);
    }
}

int WorkerThread::Wait() {
    // A thread that joined itself would never return. After a normal Wait the handle is still
    // held, so Start keeps refusing until CloseHandle.
    if (IsCurrentThread() || !thread_) {
        return -1;
    }
    thread_->Join();
    return static_cast<int>(thread_->ExitCode());
}

bool WorkerThread::CloseHandle() {
    if (IsCurrentThread() || !thread_) {
        return false;
    }
    thread_->Join();
    thread_.reset();
    threadId_ = UINT32_MAX;
    return true;
}

bool WorkerThread::IsCurrentThread() const {
    return currentWorkerThread == this;
}

// --- PatchDriver --------------------------------------------------------------------------------

PatchDriver::PatchDriver(Patcher* owner)
    : patcher_(owner),
      transferEstimator_(std::make_unique<TransferEstimator>()),
      downloader_(OwnDownloadContext()),
      parallelDownloads_(OwnDownloadContext(), downloader_) {
    CopyText(startDirectory_, sizeof startDirectory_, platform::GetCurrentDirectory().c_str());
    request_.patcher = owner;
    request_.driver = this;
    // The environment may name a file for the engine's channel; a driver appends to it, so that the
    // log of a run that restarted itself holds both processes. The program opens its own log when
    // the environment names none (OpenSupportLog).
    const char* logPath = std::getenv("CROWNFALL_PATCH_LOG");
    if (logPath != nullptr && logPath[0] != '\0') {
        SetAsideLargeLog(logPath);
        OpenLogChannel(kLogChannelEngine, logPath, "a");
    }
}

DownloadContext PatchDriver::OwnDownloadContext() {
    // Runs inside the constructor's initialiser list. Members are built in declaration order, so
    // what is lent here has to be declared before downloader_ in the class.
    return DownloadContext{.events = *this,
                           .estimator = transferEstimator_,
                           .abort = abort_,
                           .bytesDownloaded = bytesDownloaded_,
                           .bytesToDownload = bytesToDownload_,
                           .bytesDecompressed = bytesDecompressed_,
                           .bytesToDecompress = bytesToDecompress_,
                           .downloadActive = downloadActive_,
                           .userName = userName_,
                           .password = password_,
                           .programPath = ownExecutable_,
                           .servers = &servers_};
}

PatchDriver::~PatchDriver() {
    notify_ = false;
    productName_.reset();
    serverHost_.reset();
    manifestPath_.reset();
    userName_.reset();
    password_.reset();
    if (logChannels_[1].file) {
        logChannels_[1].file->Close();
        logChannels_[1].file.reset();
    }
    WaitForThreads();
    topDistribution_.reset();
    manifestDocument_.reset();
    changeLogs_[0].reset();
    changeLogs_[1].reset();
}

void PatchDriver::WaitForThreads() {
    // The worker goes first because it can start a self-copy itself; once it is joined, the check
    // below sees any copy it began.
    worker_.CloseHandle();
    if (copyThread_.HasHandle()) {
        copyThread_.SetPriority(platform::kThreadPriorityHighest);
        copyThread_.CloseHandle();
    }
}

bool PatchDriver::StartRetrieval(int flags) {
    ParseCommandLine();
    initialised_.store(false);
    abort_.store(false);
    patcher_->SetCancelled(false);
    NoteFailureCause(FailureCause{});
    // The exchange tests and sets in one step, so a call made during a retrieval leaves the
    // request and the tree alone.
    if (retrievalRunning_.exchange(true)) {
        return true;
    }
    Log("Checking Old Handles...\n", kLogChannelEngine);
    // A finished thread still holds its handle, and Start would refuse. The join also makes it
    // safe to replace the tree and request_ below.
    worker_.CloseHandle();
    topDistribution_ = std::make_unique<Distribution>();
    request_.distribution = topDistribution_.get();
    request_.mode = WorkerMode::Retrieval;
    request_.patcher = patcher_;
    request_.driver = this;
    Log("Creating Thread...\n", kLogChannelEngine);
    // Set before the thread starts: a quick worker could otherwise clear the flag first, and this
    // late store would leave it true for good.
    SetWorkerRunning(true);
    if (!worker_.Start(&PatchDriver::WorkerMain, &request_)) {
        SetWorkerRunning(false);
        return true;
    }
    Log("Done with Thread Creation Routine...\n", kLogChannelEngine);
    if ((flags & kFlagWait) != 0) {
        WaitForWorker();
        return initialised_.load();
    }
    return true;
}

bool PatchDriver::StartScan(const char* list, int flags) {
    // Lets a scan follow a retrieval started without kFlagWait, since initialised_ is known only
    // once that worker ends. The caller's window messages are not dispatched meanwhile.
    WaitForWorkerState([this] { return !workerRunning_.load(); }, false, kScanStartSleepMillis);
    if (!initialised_.load()) {
        return false;
    }
    worker_.CloseHandle();
    request_.patcher = patcher_;
    request_.driver = this;
    request_.mode = WorkerMode::Scan;
    request_.flags = flags;
    CopyText(request_.distributionList, sizeof request_.distributionList, list);
    SetWorkerRunning(true);
    if (!worker_.Start(&PatchDriver::WorkerMain, &request_)) {
        SetWorkerRunning(false);
        patcher_->ReportError(kResultInitialScan, "Initial scan could not execute.\n");
        return false;
    }
    if ((flags & kFlagWait) != 0) {
        WaitForWorker();
    }
    return true;
}

bool PatchDriver::StartPatchRun(const char* list, int flags) {
    if (!initialised_.load()) {
        return false;
    }
    patcher_->SetCancelled(false);
    abort_.store(false);
    if (patchRunning_.exchange(true)) {
        return false;
    }
    NoteFailureCause(FailureCause{});
    // A scan started just before may still be finishing; its request must not change under it.
    worker_.CloseHandle();
    request_.patcher = patcher_;
    request_.flags = flags;
    request_.driver = this;
    request_.mode = WorkerMode::Patch;
    // request_ is reused, so the list of an earlier run must be emptied; empty means all
    // distributions.
    request_.distributionList[0] = '\0';
    if (list != nullptr && list[0] != '\0') {
        SelectDistributions(list, true);
        CopyText(request_.distributionList, sizeof request_.distributionList, list);
    }
    SetWorkerRunning(true);
    if (!worker_.Start(&PatchDriver::WorkerMain, &request_)) {
        SetWorkerRunning(false);
        // Both flags must drop, or IsBusy would stay true with no worker to clear them.
        patchRunning_.store(false);
        return false;
    }
    if ((flags & kFlagWait) != 0) {
        WaitForWorker();
    }
    return true;
}

void PatchDriver::WaitForWorker() {
    WaitForWorkerState([this] { return !workerRunning_.load(); }, true, kWaitSleepMillis);
}

void PatchDriver::WaitForWorkerState(const std::function<bool()>& done, bool pump,
                                     uint32_t pumpMillis) {
    for (;;) {
        // Taken before the look, so that a change right after it ends the wait at once.
        const platform::ChangeSignal::Mark mark = workerChanged_.Now();
        if (done()) {
            return;
        }
        if (pump) {
            // With 12 messages queued and nothing else happening, WaitForWorker handles 5, 5 and 2
            // in three passes, sleeping up to 10 ms after each.
            platform::DispatchPending(kMessagesPerPass);
        }
        workerChanged_.WaitForChange(mark, pumpMillis);
    }
}

// Does not wait for the worker, which goes on until its current mode notices a flag.
void PatchDriver::RequestAbort() {
    abort_.store(true);
    parallelDownloads_.Stop();
    patcher_->SetCancelled(true);
}

void PatchDriver::SetWorkerRunning(bool running) {
    // A worker that ends with an exit requested ends the process before it reads as idle: a
    // dialog thread waiting for it must not run on in the meantime.
    if (!running && exitRequested_.load()) {
        platform::ExitProcess(0);
    }
    // Stored before the notify, because a woken waiter reads the flag again and would go back to
    // sleep on the old value.
    workerRunning_.store(running);
    workerChanged_.NotifyStep();
    // Catches an exit requested after the check above, and one already pending when a worker is
    // about to start.
    if (exitRequested_.load()) {
        platform::ExitProcess(0);
    }
}

void PatchDriver::EndRetrieval(bool running) {
    retrievalRunning_.store(running);
    if (!running) {
        platform::SetCurrentDirectory(savedDirectory_);
    }
}

uint32_t PatchDriver::WorkerMain(void* argument) {
    auto* request = static_cast<WorkerRequest*>(argument);
    PatchDriver* driver = request->driver;
    Patcher* patcher = request->patcher;
    const char* list = request->distributionList;
    driver->Log("Thread Start\n", kLogChannelEngine);
    switch (request->mode) {
        case WorkerMode::Retrieval:
            driver->RetrieveManifest(request);
            // The result of RetrieveManifest is dropped here; starters learn the outcome from
            // initialised_. Unlike EndRetrieval, this store leaves the working directory alone.
            driver->retrievalRunning_.store(false);
            break;
        case WorkerMode::Patch:
            // The scan is skipped when the count is zero, and the run goes straight to the
            // download.
            if (driver->CountPending(list, kWalkSkipScannedOnce) != 0) {
                patcher->ResetTimeEstimate();
                driver->ScanPhase(list, request->flags);
                if (patcher->IsCancelled()) {
                    // A cancelled scan skips DownloadPhase, so the patch run ends here and its
                    // flag has to be cleared.
                    driver->patchRunning_.store(false);
                    break;
                }
            }
            driver->DownloadPhase(list);
            break;
        case WorkerMode::Scan:
            driver->ScanPhase(list, request->flags);
            break;
        default:
            break;
    }
    driver->Log("Thread Finish\n", kLogChannelEngine);
    // Must stay the last use of driver and request: once the flag is clear, the dialog thread may
    // go on to another start.
    driver->SetWorkerRunning(false);
    return 0;
}

// The counters are loaded one by one while transfers may be adding to them, so the four values
// need not belong to the same instant.
bool PatchDriver::GetTransferTotals(uint32_t* downloaded, uint32_t* toDownload,
                                    uint32_t* decompressed, uint32_t* toDecompress) const {
    *downloaded = bytesDownloaded_.load();
    *toDownload = bytesToDownload_.load();
    *decompressed = bytesDecompressed_.load();
    *toDecompress = bytesToDecompress_.load();
    return true;
}
