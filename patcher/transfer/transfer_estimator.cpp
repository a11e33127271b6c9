#include "patcher/transfer/transfer_estimator.h"

#include <algorithm>

#include "platform/thread.h"

namespace {

// Three minutes before the end the shown estimate follows every new one; before that it moves
// only on every fifth update, half-way towards the mean of the history.
constexpr int64_t kFollowRawSeconds = 180;
constexpr int kSmoothingStep = 5;

// Work left in a row; a row done beyond its planned total has nothing left.
uint64_t Remaining(uint32_t total, uint32_t done) {
    return total > done ? total - done : 0;
}

}  // namespace

TransferEstimator::TransferEstimator(Clock clock) : clock_(clock ? clock : &platform::GetTime) {
    Reset();
}

int64_t TransferEstimator::Now() const {
    return clock_();
}

void TransferEstimator::Reset() {
    start_ = Now();
    lastEstimate_ = 0;
    lastUpdate_ = 0;
    historyIndex_ = 0;
    historyFull_ = false;
    for (auto& row : cells_) {
        for (auto& cell : row)
            cell.store(0, std::memory_order_relaxed);
    }
    std::fill(history_, history_ + kHistorySize, 0);
}

bool TransferEstimator::Estimate(int64_t* completionTime) {
    uint64_t measured = 0;
    for (int row = kRowDownload; row <= kRowUnused; ++row) {
        measured += GetCell(row, kColumnMillis);
    }

    const int64_t now = Now();
    if (now <= lastUpdate_) {
        if (!historyFull_) {
            return false;
        }
        *completionTime = start_ + lastEstimate_;
        return true;
    }
    lastUpdate_ = now;

    // Wall time of the run not spent in any measured activity: the per-file overhead.
    const int64_t measuredSeconds = static_cast<int64_t>(measured / 1000);
    int64_t overhead =
        (now - measuredSeconds - start_) * 1000 - static_cast<int64_t>(measured % 1000);
    overhead = std::max<int64_t>(overhead, 0);
    SetCell(static_cast<uint32_t>(overhead), kRowFileCount, kColumnMillis);

    uint64_t remaining = 0;
    for (int row = kRowDownload; row <= kRowUnused; ++row) {
        const uint32_t elapsed = GetCell(row, kColumnMillis);
        if (elapsed > 1000) {
            const double rate =
                static_cast<double>(static_cast<uint64_t>(GetCell(row, kColumnDone))) / elapsed;
            rates_[row] = std::max(rate, 1.0);
        }
        remaining += Remaining(GetCell(row, kColumnTotal), GetCell(row, kColumnDone)) /
                     static_cast<uint64_t>(rates_[row]);
    }

    const uint32_t filesDone = GetCell(kRowFileCount, kColumnDone);
    if (filesDone != 0) {
        // The overhead per file, in whole milliseconds.
        const uint64_t overheadPerFile = static_cast<uint64_t>(overhead) / filesDone;
        rates_[kRowFileCount] = static_cast<double>(overheadPerFile);
        remaining += Remaining(GetCell(kRowFileCount, kColumnTotal), filesDone) *
                     static_cast<uint64_t>(rates_[kRowFileCount]);
    }

    const int64_t sinceStart = now - start_;
    const int raw = static_cast<int>(static_cast<int64_t>(remaining / 1000) + sinceStart);
    history_[historyIndex_++] = raw;
    if (historyIndex_ == kHistorySize) {
        historyIndex_ = 0;
        historyFull_ = true;
    }

    if (raw < sinceStart + kFollowRawSeconds) {
        lastEstimate_ = raw;
    } else if (historyFull_ && historyIndex_ % kSmoothingStep == 0) {
        int64_t sum = 0;
        for (int entry : history_) {
            sum += entry;
        }
        lastEstimate_ = static_cast<int>((sum / kHistorySize + raw) / 2);
    }

    if (!historyFull_) {
        return false;
    }
    *completionTime = start_ + lastEstimate_;
    if (*completionTime < now) {
        *completionTime = now + static_cast<int64_t>(remaining / 1000);
    }
    return true;
}
