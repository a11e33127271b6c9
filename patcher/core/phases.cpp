// The driver's phases: the pending counts and size totals over a distribution list, the scan
// and rescan of the local files, the download phase with its disk-space advice and accounting
// totals, and the close-out requests after downloads. Everything here runs on the worker
// thread; the byte counters it sets are read by the dialog thread.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "patcher/core/patch_driver.h"
#include "patcher/core/patcher.h"
#include "patcher/core/tokenizer.h"
#include "patcher/install/install.h"
#include "patcher/manifest/distribution.h"
#include "patcher/transfer/result_codes.h"
#include "patcher/transfer/staging.h"
#include "patcher/transfer/text_format.h"
#include "patcher/transfer/transfer_estimator.h"

namespace {

constexpr char kSyncFailedText[] =
    "The updated files could not be put on the disk (the disk reported an error).\n";

// Option passes of the node walks that the phases clear before they walk.
constexpr int kPassDownloadPhaseEnd = 0;
constexpr int kPassCount = 1;
constexpr int kPassDownloadSize = 2;
constexpr int kPassTotalSize = 3;
constexpr int kPassDownloadPhase = 7;

constexpr uint32_t kCloseOutLimit = 128000;

// How a listed distribution is selected for the length of one step.
enum class Forcing {
    Always,        // phases and counts
    UnlessActive,  // size queries: an active distribution is queried as it is
};

void ForceSelected(Distribution* distribution, bool value) {
    if (value) {
        distribution->SetSelected(true, kSelectionForced);
        distribution->SetSelectedRecursive(true, kSelectionForced);
    } else {
        distribution->SetSelectedRecursive(false, kSelectionForced);
        distribution->SetSelected(false, kSelectionForced);
    }
}

// Applies visit to each distribution that the list names; unknown names are skipped.
template <typename Visit>
void ForEachNamed(PatchDriver& driver, const char* list, Visit visit) {
    std::string names = list;
    Tokenizer tokens(names.data(), ",", false);
    for (char* name = tokens.Next(); name != nullptr; name = tokens.Next()) {
        if (Distribution* distribution = driver.FindDistribution(name)) {
            visit(distribution);
        }
    }
}

// Applies step to the root distribution when the list is absent or empty, else to each
// distribution the list names, force-selected while it runs.
template <typename Step>
void ForEachListed(PatchDriver& driver, const char* list, Forcing forcing, Step step) {
    if (list == nullptr || list[0] == '\0') {
        if (Distribution* top = driver.GetTopDistribution()) {
            step(top);
        }
        return;
    }
    ForEachNamed(driver, list, [&](Distribution* distribution) {
        const bool force = forcing == Forcing::Always || !distribution->IsActive();
        if (force) {
            ForceSelected(distribution, true);
        }
        step(distribution);
        if (force) {
            ForceSelected(distribution, false);
        }
    });
}

void ClearPass(PatchDriver& driver, int pass) {
    if (Distribution* top = driver.GetTopDistribution()) {
        top->SetOption(pass, 0);
    }
}

// What a cut-off run left goes before the scan; a line of its journal that names anything
// outside the game directory is not acted on, and is logged.
void RecoverWorkJournal(PatchDriver& driver) {
    for (const std::string& line : driver.Journal().Recover()) {
        driver.Log(Format("Ignored in the work journal: %s\n", line.c_str()).c_str(),
                   kLogChannelEngine);
    }
}

}  // namespace

uint32_t PatchDriver::CountPending(const char* list, int flags) {
    ClearPass(*this, kPassCount);
    uint32_t count = 0;
    ForEachListed(*this, list, Forcing::Always, [&](Distribution* distribution) {
        count += distribution->CountFiles(distribution, flags);
    });
    return count;
}

uint32_t PatchDriver::TotalSize(const char* list, int flags) {
    Log("Getting Total Size...\n", kLogChannelEngine);
    ClearPass(*this, kPassTotalSize);
    uint32_t total = 0;
    ForEachListed(*this, list, Forcing::UnlessActive, [&](Distribution* distribution) {
        total += distribution->SumTotalSize(distribution, flags);
    });
    return total;
}

uint32_t PatchDriver::TotalDownloadSize(const char* list, int flags) {
    ClearPass(*this, kPassDownloadSize);
    uint32_t total = 0;
    ForEachListed(*this, list, Forcing::UnlessActive, [&](Distribution* distribution) {
        distribution->Scan(nullptr);
        total += distribution->SumDownloadSize(distribution, flags);
    });
    return total;
}

uint32_t PatchDriver::KeptDownloadBytes() {
    ClearPass(*this, kPassDownloadSize);
    uint32_t total = 0;
    ForEachListed(*this, nullptr, Forcing::UnlessActive, [&](Distribution* distribution) {
        total += distribution->SumDownloadSize(distribution, kWalkKeptOnly);
    });
    return total;
}

uint64_t PatchDriver::LargestSpaceNeeded(const char* list, int flags) {
    uint64_t largest = 0;
    ForEachListed(*this, list, Forcing::UnlessActive, [&](Distribution* distribution) {
        const uint64_t needed = distribution->MaxSpaceNeeded(distribution, flags);
        if (needed > largest) {
            largest = needed;
        }
    });
    return largest;
}

void PatchDriver::RefreshTotals() {
    bytesToDownload_.store(TotalDownloadSize(nullptr, 0));
    bytesToDecompress_.store(TotalSize(nullptr, kWalkCompressedOnly));
}

bool PatchDriver::SelectDistributions(const char* list, bool value) {
    if (list == nullptr || list[0] == '\0') {
        if (topDistribution_) {
            topDistribution_->SetSelected(value, kSelectionChosen);
            topDistribution_->SetSelectedRecursive(value, kSelectionChosen);
        }
        return true;
    }
    bool found = false;
    ForEachNamed(*this, list, [&](Distribution* distribution) {
        distribution->SetSelected(value, kSelectionChosen);
        distribution->SetSelectedRecursive(value, kSelectionChosen);
        found = true;
    });
    return found;
}

void PatchDriver::ScanPhase(const char* list, int) {
    RecoverWorkJournal(*this);
    const char* directory = startDirectory_;
    // Before the count, so that the files of an optional distribution the player has are
    // counted, scanned and updated like the others.
    ForEachListed(*this, list, Forcing::Always,
                  [&](Distribution* distribution) { distribution->SelectInstalled(directory); });
    filesToCheck_ = CountPending(list, kWalkSkipScannedOnce);
    filesDone_ = 0;
    if (filesToCheck_ < 1) {
        RefreshTotals();
        return;
    }
    patcher_->ResetProgress(100, kChannelBoth);
    ForEachListed(*this, list, Forcing::Always, [&](Distribution* distribution) {
        distribution->Scan(directory);
        distribution->CollectState();
    });
    RefreshTotals();
    // Everything a cut-off run left was checked by CRC and found current: its journal can go.
    if (!NeedsPatch()) {
        workJournal_.FlushRun();
    }
}

void PatchDriver::RescanPhase(const char* list, int flags) {
    RecoverWorkJournal(*this);
    const char* directory = startDirectory_;
    constexpr const char* kEndLine = "End Rescan Routine ---------------------------- *\n";
    Log("Begin Rescan Routine ---------------------------- *\n", kLogChannelEngine);
    filesToCheck_ = CountPending(list, flags | kWalkSkipScanned);
    filesDone_ = 0;
    if (filesToCheck_ < 1) {
        Log("No Files to Rescan.  We're A-OK.\n", kLogChannelEngine);
        RefreshTotals();
        Log(kEndLine, kLogChannelEngine);
        return;
    }
    char line[64];
    std::snprintf(line, sizeof line, "Rescanning %d files\n", static_cast<int>(filesToCheck_));
    Log(line, kLogChannelEngine);
    patcher_->ResetProgress(100, kChannelBoth);
    ForEachListed(*this, list, Forcing::Always, [&](Distribution* distribution) {
        distribution->Rescan(static_cast<uint32_t>(flags), directory);
        distribution->CollectState();
    });
    RefreshTotals();
    if (list != nullptr && list[0] != '\0') {
        Log(kEndLine, kLogChannelEngine);
    }
}

// The totals of what this run will do, for the completion estimate.
static void SetAccountingTotals(PatchDriver& driver, const char* list) {
    TransferEstimator* estimator = driver.GetTransferEstimator();
    estimator->Reset();
    const int total = TransferEstimator::kColumnTotal;
    uint32_t downloaded = 0;
    uint32_t toDownload = 0;
    uint32_t decompressed = 0;
    uint32_t toDecompress = 0;
    driver.GetTransferTotals(&downloaded, &toDownload, &decompressed, &toDecompress);
    estimator->SetCell(toDecompress, TransferEstimator::kRowDecompress, total);
    estimator->SetCell(driver.TotalSize(list, 0), TransferEstimator::kRowCopy, total);
    estimator->SetCell(toDownload, TransferEstimator::kRowDownload, total);
    ClearPass(driver, kPassDownloadPhase);
    estimator->SetCell(driver.CountPending(list, kWalkNeedsUpdate),
                       TransferEstimator::kRowFileCount, total);
    estimator->SetCell(driver.TotalSize(list, kWalkDeltaOnly), TransferEstimator::kRowDelta, total);
    estimator->SetCell(driver.TotalSize(list, kWalkZeroSize), TransferEstimator::kRowUnused, total);
}

uint64_t PatchDriver::SpaceNeededForPatch(const char* list) {
    return static_cast<uint64_t>(TotalSize(list, 0)) + LargestSpaceNeeded(list, 0) +
           kDiskSpaceMargin;
}

// Advice only: the run goes on whatever the answer.
static void CheckDiskSpace(PatchDriver& driver, const char* list) {
    const uint64_t available = GetFreeDiskSpace(driver.GetStartDirectory());
    const uint64_t needed = driver.SpaceNeededForPatch(list);
    if (needed <= available) {
        return;
    }
    driver.GetPatcher()->OnDiskSpaceShort(available, needed,
                                          DiskSpaceShortText(available, needed, false).c_str());
}

void PatchDriver::DownloadPhase(const char* list) {
    patcher_->ResetTimeEstimate();
    abort_.store(false);
    bytesToDecompress_.store(TotalSize(list, kWalkCompressedOnly));
    bytesToDownload_.store(TotalDownloadSize(list, 0));
    if (bytesToDownload_.load() > 0) {
        patcher_->ResetProgress(100, kChannelOverall);
    }
    SetAccountingTotals(*this, list);
    CheckDiskSpace(*this, list);

    // A failed file has already stopped the run inside the walk; its result is not needed.
    // Whatever a distribution's walk left in flight ends before the distribution is unselected
    // and before the next one is walked, so that no file is fetched twice.
    parallelDownloads_.BeginPhase();
    // The files the release dropped go once everything in flight has ended, so that no
    // download and no removal of one name overlap.
    ForEachListed(*this, list, Forcing::Always, [&](Distribution* distribution) {
        distribution->Download(startDirectory_);
        parallelDownloads_.Drain();
        distribution->RemoveDeleted(startDirectory_);
    });
    parallelDownloads_.EndPhase();

    if (TotalDownloadSize(list, 0) == 0) {
        patcher_->OnProgress(100, kChannelDownload);
        patcher_->OnProgress(100, kChannelOverall);
    }
    Log("Finished Downloading\n", kLogChannelEngine);
    // Once per run, before completion is reported and the front end removes its marker. Files
    // that may not be on the disk are no completed patch: the journal stays for the next run.
    const bool flushed = workJournal_.FlushRun();
    if (!flushed) {
        Log("The files written could not be flushed to the disk\n", kLogChannelEngine);
        ReportError(kResultSync, kSyncFailedText);
    }
    CloseOut();
    if (flushed && !abort_.load() && !patcher_->IsCancelled()) {
        patcher_->OnPatchComplete();
    }
    Log("Resetting Scan Flags\n", kLogChannelEngine);
    patchRunning_.store(false);
    ClearPass(*this, kPassDownloadPhaseEnd);
    RefreshTotals();
}

void PatchDriver::CloseOut() {
    // The close-out requests go out even after a cancel.
    const bool aborted = abort_.exchange(false);
    if (downloadActive_ && topDistribution_) {
        SendAuthClose(topDistribution_.get());
        downloadActive_ = false;
    }
    abort_.store(aborted);
}

void PatchDriver::SendAuthClose(Distribution* distribution) {
    // Each distribution, then its next sibling's whole chain, then its first child: kept on an
    // explicit stack, as a manifest may list any number of sibling distributions.
    std::vector<Distribution*> pending;
    pending.push_back(distribution);
    while (!pending.empty()) {
        Distribution* current = pending.back();
        pending.pop_back();
        if (current == nullptr) {
            continue;
        }
        const Text& path = current->Record().authClosePath;
        if (path && !path->empty()) {
            DownloadToMemory(kCloseOutLimit, current->GetServer(), current->GetPort(),
                             path->c_str(), 0);
        }
        pending.push_back(current->GetFirstChildDistribution());
        pending.push_back(current->GetNextSiblingDistribution());
    }
}

bool PatchDriver::NeedsPatch() {
    return CountPending(nullptr, kWalkNeedsUpdate) > 0;
}

bool PatchDriver::ScanProgressStep() {
    if (filesToCheck_ == 0) {
        return false;
    }
    ++filesDone_;
    patcher_->OnProgress(static_cast<int>(filesDone_ * 100 / filesToCheck_), kChannelBoth);
    return true;
}
