// Transfer accounting of a patch run: for each kind of work (download, decompression, delta
// combination, copy, per-file overhead) how much there is, how much is done and how long the
// done part took, and from that a smoothed completion time. Owned by the PatchDriver. The cells
// are atomic because the copy into place adds to them on the download thread while the worker
// estimates; everything else belongs to the worker thread. The learnt rates survive Reset.
#pragma once

#include <atomic>
#include <cstdint>

class TransferEstimator {
  public:
    // Rows of the table.
    static constexpr int kRowDownload = 0;
    static constexpr int kRowDecompress = 1;
    static constexpr int kRowDelta = 2;
    static constexpr int kRowCopy = 3;
    static constexpr int kRowUnused = 4;
    static constexpr int kRowFileCount = 5;
    static constexpr int kRowCount = 6;
    // Columns of each row.
    static constexpr int kColumnTotal = 0;
    static constexpr int kColumnDone = 1;
    static constexpr int kColumnMillis = 2;
    static constexpr int kColumnCount = 3;

    static constexpr int kHistorySize = 50;

    // Calendar seconds; tests replace the clock so that fifty seconds pass at once.
    using Clock = int64_t (*)();
    explicit TransferEstimator(Clock clock = nullptr);

    // Starts a run: clears the cells and the history; keeps the rates.
    void Reset();

    // Plain cell access; rows 0 to 5, columns 0 to 2 (not checked).
    void SetCell(uint32_t value, int row, int column) {
        cells_[row][column].store(value, std::memory_order_relaxed);
    }
    void AddToCell(uint32_t value, int row, int column) {
        cells_[row][column].fetch_add(value, std::memory_order_relaxed);
    }
    uint32_t GetCell(int row, int column) const {
        return cells_[row][column].load(std::memory_order_relaxed);
    }

    // Computes at most one new estimate per second. True with *completionTime set once fifty
    // estimates have been made since Reset; false before that.
    bool Estimate(int64_t* completionTime);

    double GetRate(int row) const { return rates_[row]; }
    int64_t GetStartTime() const { return start_; }
    int64_t Now() const;

  private:
    std::atomic<uint32_t> cells_[kRowCount][kColumnCount] = {};
    int historyIndex_ = 0;
    int64_t lastUpdate_ = 0;
    int64_t start_ = 0;
    int lastEstimate_ = 0;  // seconds after start
    double rates_[kRowCount] = {500.0, 2000.0, 500.0, 16251000.0, 1221000.0, 500.0};
    int history_[kHistorySize] = {};  // seconds after start
    bool historyFull_ = false;
    Clock clock_;
};
