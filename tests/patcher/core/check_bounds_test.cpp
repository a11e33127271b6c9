// The update check is bounded: against a server that accepts and never answers, or one that
// drips its manifest a byte a second, the whole retrieval (every connection type, every retry
// with its real backoff, the real 60 s transfer limits) ends within the check's limit plus the
// time a transfer takes to notice its limit; a Cancel ends it within a second. The limit is
// shortened here; the overshoot measured against it shows that the real limit keeps the check
// under 30 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "patcher/core/patcher.h"
#include "patcher/transfer/downloader.h"
#include "tests/support/fault_server.h"
#include "tests/support/hostile_routes.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::FaultServer;
using testing_support::RecordingPatcher;
using testing_support::Route;

constexpr CheckLimits kShortCheck{.wholeMillis = 3000, .attemptSeconds = 1};

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class CheckBoundsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
            unsetenv(name);
        }
        Downloader::SetCheckLimits(kShortCheck);
    }
    void TearDown() override { Downloader::SetCheckLimits({}); }

    testing_support::TempDir dir_;
    testing_support::CurrentDirectory inside_{dir_.path()};
};

TEST_F(CheckBoundsTest, SilentOrDrippingServerEndsTheCheckWithinItsLimit) {
    struct Case {
        const char* name;
        Route route;
    } cases[] = {
        {"silent", testing_support::Silence()},
        {"dripping a byte a second", Route::Drip(std::string(4000, 'x'), 1, 1000)},
    };
    double overshoot = 0;
    for (const Case& c : cases) {
        FaultServer server;
        server.Set("/manifest.xml", c.route);
        RecordingPatcher patcher(testing_support::Notation::Quiet);
        const auto start = Clock::now();
        EXPECT_FALSE(patcher.Initialize("127.0.0.1", server.port(), "/manifest.xml", kFlagWait))
            << c.name;
        const double seconds = SecondsSince(start);
        EXPECT_EQ(std::vector<int>{kResultNoConnection}, patcher.ErrorCodes()) << c.name;
        EXPECT_LT(seconds, kShortCheck.wholeMillis / 1000.0 + 2.5) << c.name;
        overshoot = std::max(overshoot, seconds - kShortCheck.wholeMillis / 1000.0);
    }
    // What the real limit comes to with the overshoot seen here.
    EXPECT_LT(CheckLimits{}.wholeMillis / 1000.0 + std::max(overshoot, 2.0), 30.0);
}

// A busy server that asks for a longer wait than the check has left ends the check at once
// with that reason, instead of keeping the player past the check's bound.
TEST_F(CheckBoundsTest, RetryAfterBeyondTheCheckEndsItAsBusy) {
    FaultServer server;
    Route busy = Route::Status(503, "busy");
    busy.headers = {{"Retry-After", "30"}};
    server.Set("/manifest.xml", busy);
    RecordingPatcher patcher(testing_support::Notation::Quiet);
    const auto start = Clock::now();
    EXPECT_FALSE(patcher.Initialize("127.0.0.1", server.port(), "/manifest.xml", kFlagWait));
    EXPECT_LT(SecondsSince(start), 1.5);
    EXPECT_EQ(std::vector<int>{kResultNoConnection}, patcher.ErrorCodes());
    EXPECT_GE(patcher.GetFailureCause().busySeconds, 30);  // and up to a quarter more
    EXPECT_LE(patcher.GetFailureCause().busySeconds, 38);
    EXPECT_EQ(503, patcher.GetFailureCause().httpStatus);
}

TEST_F(CheckBoundsTest, CancelEndsTheCheckWithinASecond) {
    Downloader::SetCheckLimits({});
    FaultServer server;
    server.Set("/manifest.xml", testing_support::Silence());
    RecordingPatcher patcher;
    ASSERT_TRUE(patcher.Initialize("127.0.0.1", server.port(), "/manifest.xml", 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto cancelled = Clock::now();
    patcher.Cancel(kFlagWait);
    EXPECT_LT(SecondsSince(cancelled), 1.0);
    EXPECT_FALSE(patcher.IsBusy());
}

}  // namespace
