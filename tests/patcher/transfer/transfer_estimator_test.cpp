#include "patcher/transfer/transfer_estimator.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/recording_patcher.h"

namespace {

constexpr int64_t kStart = 1000000;
int64_t gNow = kStart;
int64_t FakeClock() {
    return gNow;
}

using Row = TransferEstimator;

class TransferEstimatorTest : public ::testing::Test {
  protected:
    TransferEstimatorTest() : estimator_((gNow = kStart, &FakeClock)) {}

    // Calls Estimate at start + second; answers whether it gave a time.
    bool EstimateAt(int64_t second, int64_t* completion) {
        gNow = kStart + second;
        return estimator_.Estimate(completion);
    }
    // The 49 calls that leave the history one short of full.
    void FillHistoryUpTo49() {
        int64_t ignored = 0;
        for (int second = 1; second <= 49; ++second) {
            ASSERT_FALSE(EstimateAt(second, &ignored)) << "second " << second;
        }
    }
    void SetDownload(uint32_t total, uint32_t done, uint32_t millis) {
        estimator_.SetCell(total, Row::kRowDownload, Row::kColumnTotal);
        estimator_.SetCell(done, Row::kRowDownload, Row::kColumnDone);
        estimator_.SetCell(millis, Row::kRowDownload, Row::kColumnMillis);
    }

    TransferEstimator estimator_;
};

TEST_F(TransferEstimatorTest, GivesNoTimeUntilFiftyDistinctSeconds) {
    int64_t completion = 0;
    FillHistoryUpTo49();
    // A second call in the same second computes nothing new.
    EXPECT_FALSE(EstimateAt(49, &completion));
    EXPECT_TRUE(EstimateAt(50, &completion));
    EXPECT_EQ(kStart + 50, completion);  // nothing to do: done now

    estimator_.Reset();
    EXPECT_FALSE(EstimateAt(51, &completion));
}

TEST_F(TransferEstimatorTest, SameSecondAnswersTheLastEstimateOnceFull) {
    SetDownload(5000000, 0, 0);
    int64_t completion = 0;
    FillHistoryUpTo49();
    ASSERT_TRUE(EstimateAt(50, &completion));
    estimator_.SetCell(0, Row::kRowDownload, Row::kColumnTotal);  // would change a new estimate
    int64_t again = 0;
    ASSERT_TRUE(EstimateAt(50, &again));
    EXPECT_EQ(completion, again);
}

TEST_F(TransferEstimatorTest, ShortRowsUseTheStartingRate) {
    // 500 ms measured is not enough to learn from: 5,000,000 bytes at 500 bytes/ms is 10 s.
    SetDownload(5000000, 0, 500);
    int64_t completion = 0;
    FillHistoryUpTo49();
    ASSERT_TRUE(EstimateAt(50, &completion));
    EXPECT_EQ(kStart + 50 + 10, completion);
    EXPECT_EQ(500.0, estimator_.GetRate(Row::kRowDownload));
}

TEST_F(TransferEstimatorTest, LearntRatesSurviveReset) {
    // 4,000,000 bytes in 2 s: 2000 bytes/ms, so the last 1,000,000 bytes take half a second.
    SetDownload(5000000, 4000000, 2000);
    int64_t completion = 0;
    FillHistoryUpTo49();
    ASSERT_TRUE(EstimateAt(50, &completion));
    EXPECT_EQ(2000.0, estimator_.GetRate(Row::kRowDownload));
    estimator_.Reset();
    EXPECT_EQ(0u, estimator_.GetCell(Row::kRowDownload, Row::kColumnTotal));
    EXPECT_EQ(2000.0, estimator_.GetRate(Row::kRowDownload));
}

TEST_F(TransferEstimatorTest, PerFileOverheadCountsForFilesLeft) {
    // Nothing measured in 50 s and two of three files done: 25 s per file, one file left.
    estimator_.SetCell(3, Row::kRowFileCount, Row::kColumnTotal);
    estimator_.SetCell(2, Row::kRowFileCount, Row::kColumnDone);
    int64_t completion = 0;
    FillHistoryUpTo49();
    ASSERT_TRUE(EstimateAt(50, &completion));
    EXPECT_EQ(50000u, estimator_.GetCell(Row::kRowFileCount, Row::kColumnMillis));
    EXPECT_EQ(kStart + 50 + 25, completion);
}

TEST_F(TransferEstimatorTest, LongEstimatesMoveOnlyEveryFifthUpdate) {
    // 500,000,000 bytes at 500 bytes/ms: 1000 s left at every update.
    SetDownload(500000000, 0, 0);
    int64_t completion = 0;
    FillHistoryUpTo49();
    ASSERT_TRUE(EstimateAt(50, &completion));
    // The history holds 1001 to 1050 seconds after start: mean 1025, raw 1050.
    EXPECT_EQ(kStart + (1025 + 1050) / 2, completion);
    const int64_t smoothed = completion;
    for (int second = 51; second <= 54; ++second) {
        ASSERT_TRUE(EstimateAt(second, &completion));
        EXPECT_EQ(smoothed, completion) << "second " << second;
    }
    ASSERT_TRUE(EstimateAt(55, &completion));
    EXPECT_NE(smoothed, completion);

    // In the last three minutes the estimate follows every update.
    SetDownload(500000000, 500000000 - 5000000, 0);  // 10 s left at the starting rate
    for (int second = 56; second <= 58; ++second) {
        ASSERT_TRUE(EstimateAt(second, &completion));
        EXPECT_EQ(kStart + second + 10, completion) << "second " << second;
    }
}

TEST_F(TransferEstimatorTest, CompletionInThePastBecomesNowPlusRemaining) {
    SetDownload(500000000, 0, 0);
    int64_t completion = 0;
    FillHistoryUpTo49();
    ASSERT_TRUE(EstimateAt(50, &completion));  // smoothed to 1037 s after start
    // Long after that time, at an update that keeps the smoothed value:
    ASSERT_TRUE(EstimateAt(5000, &completion));
    EXPECT_EQ(kStart + 5000 + 1000, completion);
}

TEST_F(TransferEstimatorTest, WorkDoneBeyondItsTotalLeavesNothing) {
    // A server that sends more than the planned size must not make the time left wrap around.
    SetDownload(1000, 5000, 0);
    int64_t completion = 0;
    FillHistoryUpTo49();
    ASSERT_TRUE(EstimateAt(50, &completion));
    EXPECT_EQ(kStart + 50, completion);
}

// The driver's operations on its estimator and counters.
class AccountingTest : public ::testing::Test {
  protected:
    AccountingTest() {
        gNow = kStart;
        PatchDriverTestPeer(driver()).transferEstimator =
            std::make_unique<TransferEstimator>(&FakeClock);
    }
    PatchDriver& driver() { return *DriverOf(patcher_); }

    testing_support::RecordingPatcher patcher_{testing_support::Notation::Lines};
};

TEST_F(AccountingTest, TimeEstimateIsSentOnceTheHistoryIsFull) {
    driver().GetTransferEstimator()->SetCell(5000000, Row::kRowDownload, Row::kColumnTotal);
    for (int second = 1; second <= 49; ++second) {
        gNow = kStart + second;
        EXPECT_TRUE(driver().RefreshTimeEstimate());
    }
    EXPECT_TRUE(patcher_.EventsStartingWith("estimate").empty());
    gNow = kStart + 50;
    EXPECT_TRUE(driver().RefreshTimeEstimate());
    EXPECT_EQ((std::vector<std::string>{"estimate " + std::to_string(kStart + 60) + " 10"}),
              patcher_.EventsStartingWith("estimate"));
}

TEST_F(AccountingTest, OverallProgressFollowsThePercentRule) {
    struct Case {
        uint32_t downloaded;
        uint32_t toDownload;
        const char* event;  // null: nothing sent
    } cases[] = {{50, 250, "progress 3 25"},
                 {30, 60, "progress 3 50"},
                 {300, 250, "progress 3 150"},
                 {10, 0, nullptr}};
    for (const Case& c : cases) {
        patcher_.ClearEvents();
        PatchDriverTestPeer(driver()).bytesDownloaded.store(c.downloaded);
        PatchDriverTestPeer(driver()).bytesToDownload.store(c.toDownload);
        driver().ReportOverallProgress();
        EXPECT_EQ(c.event ? std::vector<std::string>{c.event} : std::vector<std::string>{},
                  patcher_.EventsStartingWith("progress"))
            << c.downloaded << " of " << c.toDownload;
    }
}

}  // namespace
