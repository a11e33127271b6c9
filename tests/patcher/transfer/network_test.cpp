// Downloads on the network: consecutive requests share a kept-alive connection (seen in nginx's
// $connection), the connection type still picks the proxy per request, slow and silent servers
// end in failures within their limits, a cancel ends a blocked transfer within a second, and a
// request returns as soon as its job ends instead of at the next poll.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "patcher/transfer/downloader.h"
#include "patcher/transfer/http_get.h"
#include "tests/support/fault_server.h"
#include "tests/support/hostile_routes.h"
#include "tests/support/nginx.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/proxy.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::FaultServer;
using testing_support::Gzip;
using testing_support::NginxServer;
using testing_support::PatternBody;
using testing_support::ReadFile;
using testing_support::Route;
using testing_support::WriteFile;

// A numeric loopback address, so no name lookup adds to the measured times.
constexpr char kHost[] = "127.0.0.1";

// Runs downloads through the driver of a patcher owned by the fixture, against servers each test
// starts itself. The time limits and retry policy are static settings shared by the whole process,
// so SetUp sets them before each test and TearDown puts the defaults back. A test that needs other
// limits overrides them in its body, after SetUp.
class NetworkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Short limits: connect and head within 2 s; under 1 KiB/s for 1 s is a stall.
        HttpGet::SetDefaultTimeouts({2, 1, 1024});
        // The limits of one attempt are measured here, without the retries after it.
        Downloader::SetRetryPolicy({.retries = 0});
        // A proxy configured in the shell that runs the tests would otherwise take part in the
        // requests. This also clears the http_proxy that the proxy test sets in this process.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
            unsetenv(name);
        }
        // Type 0 connects directly and type 1 goes through http_proxy, as the proxy test below
        // shows.
        driver().SetConnectionType(0);
    }
    void TearDown() override {
        HttpGet::SetDefaultTimeouts({});
        Downloader::SetRetryPolicy({});
    }

    PatchDriver& driver() { return *DriverOf(patcher_); }

    // Passes size as both sizes and leaves the last flag false. The trickle test counts progress
    // events, so it calls the driver itself with that flag true.
    int GetToFile(uint16_t port, const char* path, const std::string& local, int compressed,
                  int size = 1000) {
        return driver().GetToFile(kHost, port, path, local.c_str(), compressed, size, size, true,
                                  false);
    }
    // The vector's size is the limit given to the driver. Callers create the vector zero-filled
    // and larger than the body they expect.
    int GetToMemory(uint16_t port, const char* path, std::vector<char>* buffer) {
        return driver().GetToMemory(buffer->data(), static_cast<uint32_t>(buffer->size()), kHost,
                                    port, path, 0);
    }

    // The connection serial of each logged request.
    static std::vector<std::string> Serials(const NginxServer& nginx, size_t requests) {
        std::vector<std::string> serials;
        for (const std::string& line : nginx.ConnectionLog(requests)) {
            // The serial is the text before the first space. A line without a space is taken
            // whole, because find then returns npos.
            serials.push_back(line.substr(0, line.find(' ')));
        }
        return serials;
    }

    // Declared before patcher_ and therefore destroyed after it, so the directory outlives the
    // patcher that downloads into it.
    testing_support::TempDir dir_;
    testing_support::RecordingPatcher patcher_{testing_support::Notation::Lines};
};

// Measured on the steady clock, so a change of the system time cannot distort the limits checked
// with it.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- Kept-alive connections ------------------------------------------------------------------

TEST_F(NetworkTest, ConsecutiveRequestsToOneServerShareOneConnection) {
    NginxServer nginx;
    std::vector<std::string> contents;
    for (int i = 0; i < 4; ++i) {
        // Sizes run from 3000 to 6000 bytes in steps of 1000, so a file holding another request's
        // body cannot compare equal.
        contents.push_back(PatternBody(3000 + 1000 * i));
        WriteFile(nginx.file("f" + std::to_string(i) + ".gz"), Gzip(contents.back()));
    }
    WriteFile(nginx.file("manifest.txt"), "manifest");
    for (int i = 0; i < 4; ++i) {
        const std::string local = dir_ / ("f" + std::to_string(i));
        ASSERT_EQ(kResultOk,
                  GetToFile(nginx.port(), ("/f" + std::to_string(i) + ".gz").c_str(), local, 1));
        EXPECT_TRUE(ReadFile(local) == contents[i]) << i;
    }
    std::vector<char> buffer(100);
    // A memory download follows the four file downloads, so the check covers reuse across both
    // kinds of request. It is also the fifth line expected in the log.
    ASSERT_EQ(kResultOk, GetToMemory(nginx.port(), "/manifest.txt", &buffer));
    EXPECT_STREQ("manifest", buffer.data());

    const std::vector<std::string> serials = Serials(nginx, 5);
    // An assertion that stops the test, since serials[0] is read below and an empty log has none.
    ASSERT_EQ(5u, serials.size());
    for (const std::string& serial : serials) {
        EXPECT_EQ(serials[0], serial) << nginx.AccessLog();
    }
}

TEST_F(NetworkTest, ConnectionTypeStillChoosesTheProxyForEachRequest) {
    NginxServer nginx;
    WriteFile(nginx.file("x.txt"), "x");
    testing_support::ForwardProxy proxy;
    // Stays set for all four requests, so the connection type is the only thing that differs
    // between them.
    setenv("http_proxy", proxy.url().c_str(), 1);
    const int types[] = {0, 1, 0, 1};
    for (int type : types) {
        driver().SetConnectionType(type);
        std::vector<char> buffer(16);
        ASSERT_EQ(kResultOk, GetToMemory(nginx.port(), "/x.txt", &buffer)) << type;
        EXPECT_STREQ("x", buffer.data());
    }
    EXPECT_EQ(2u, proxy.ForwardedCount());
    const std::vector<std::string> serials = Serials(nginx, 4);
    ASSERT_EQ(4u, serials.size());
    // The direct requests share their connection; the proxy's arrive on connections of its own.
    EXPECT_EQ(serials[0], serials[2]);
    // Indexes 1 and 3 are the type 1 requests. They are compared only with the direct connection,
    // not with each other, so the proxy is free to reuse its own connection or open a new one.
    EXPECT_NE(serials[0], serials[1]);
    EXPECT_NE(serials[0], serials[3]);
}

// --- Time bounds -----------------------------------------------------------------------------

TEST_F(NetworkTest, BodiesBelowTheMinimumRateFailAsStalls) {
    struct Case {
        int bytesPerSecond;
        // With the fixture's minimum of 1024 bytes per second, 200 is a stall, while 20000
        // delivers the 8000 bytes in about 0.4 s.
        int code;
    } cases[] = {{200, kResultRead}, {20000, kResultOk}};
    for (const Case& c : cases) {
        FaultServer server;
        const std::string body = PatternBody(8000);
        server.Set("/slow", testing_support::DripAtRate(body, c.bytesPerSecond));
        const auto start = Clock::now();
        std::vector<char> buffer(10000);
        EXPECT_EQ(c.code, GetToMemory(server.port(), "/slow", &buffer)) << c.bytesPerSecond;
        // The 200 B/s body would take 40 s; it fails within the stall window and the rate's
        // averaging time.
        EXPECT_LT(SecondsSince(start), 8.0) << c.bytesPerSecond;
        if (c.code == 0) {
            EXPECT_TRUE(body == std::string(buffer.data(), body.size())) << c.bytesPerSecond;
        }
    }
}

TEST_F(NetworkTest, SilentServerFailsWithinTheConnectLimit) {
    // The stall limit of 10 s lies far above the 3 s bound below, so a return in time can only
    // come from the 1 s limit on connect and head.
    HttpGet::SetDefaultTimeouts({1, 10, 1024});
    FaultServer server;
    server.Set("/quiet", testing_support::Silence());
    const auto start = Clock::now();
    std::vector<char> buffer(100);
    EXPECT_EQ(kResultSend, GetToMemory(server.port(), "/quiet", &buffer));
    // The lower bound shows that the limit was waited out and the request was not simply refused
    // at once. It sits slightly under 1 s to allow for timer tolerance.
    EXPECT_GE(SecondsSince(start), 0.9);
    EXPECT_LT(SecondsSince(start), 3.0);
    // The same failure is expected on the file path, which waits out the limit a second time.
    EXPECT_EQ(kResultSend, GetToFile(server.port(), "/quiet", dir_ / "quiet", 0));
}

TEST_F(NetworkTest, CancelEndsABlockedTransferWithinASecond) {
    // Limits of 30 s cannot expire during the test, so only the cancel can end these transfers
    // quickly.
    HttpGet::SetDefaultTimeouts({30, 30, 1});
    struct Case {
        const char* name;
        Route route;
        bool toFile;
    } cases[] = {
        {"silent server, memory", testing_support::Silence(), false},
        {"silent server, file", testing_support::Silence(), true},
        {"stalled body, memory", Route::Stall(PatternBody(5000), 1000), false},
        {"stalled body, file", Route::Stall(PatternBody(5000), 1000), true},
    };
    for (const Case& c : cases) {
        FaultServer server;
        server.Set("/blocked", c.route);
        const std::string local = dir_ / "blocked.bin";
        WriteFile(local, "old bytes");
        // The previous case left the flag set, which would cancel this transfer before it blocks.
        // It has to be cleared before the canceller starts, or the clearing could wipe out the new
        // cancel.
        PatchDriverTestPeer(driver()).abort.store(false);
        Clock::time_point cancelled;
        std::thread canceller([&] {
            // Gives the request time to reach the server and block there before the cancel
            // arrives.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // Taken before the flag is set, so the measured interval covers the whole reaction to
            // the cancel.
            cancelled = Clock::now();
            PatchDriverTestPeer(driver()).abort.store(true);
        });
        std::vector<char> buffer(10000);
        const int result = c.toFile ? GetToFile(server.port(), "/blocked", local, 0, 5000)
                                    : GetToMemory(server.port(), "/blocked", &buffer);
        // Taken before the join, so waiting for the canceller does not count. The variable
        // cancelled is a plain one written by that thread, and may be read only after the join.
        const auto returned = Clock::now();
        canceller.join();
        EXPECT_EQ(kResultCancelled, result) << c.name;
        EXPECT_LT(std::chrono::duration<double>(returned - cancelled).count(), 1.0) << c.name;
        // For the file cases this shows that a cancelled download leaves the existing destination
        // as it was.
        EXPECT_EQ("old bytes", ReadFile(local)) << c.name;
    }
    PatchDriverTestPeer(driver()).abort.store(false);
}

// --- No idle waiting -------------------------------------------------------------------------

TEST_F(NetworkTest, ProgressOfAFastTrickleKeepsItsHundredMillisecondPace) {
    HttpGet::SetDefaultTimeouts({2, 5, 100});
    FaultServer server;
    // 40 chunks of 25 bytes, sent as fast as the connection takes them (a few ms apart): a
    // report per chunk would be 40 reports.
    const std::string body = PatternBody(1000);
    server.Set("/trickle", Route::Drip(body, 25, 5));
    const auto start = Clock::now();
    ASSERT_EQ(kResultOk, driver().GetToFile(kHost, server.port(), "/trickle", (dir_ / "t").c_str(),
                                            0, 1000, 1000, true, true));
    const double seconds = SecondsSince(start);
    size_t reports = 0;
    // The trailing space limits the match to channel 1; without it, a channel such as 10 would
    // match too.
    for (const std::string& event : patcher_.EventsStartingWith("progress 1 ")) {
        // Adds 1 for each report strictly between the two ends. The 0 and 100 reports mark start
        // and finish and say nothing about the pace.
        reports += event != "progress 1 0" && event != "progress 1 100";
    }
    EXPECT_GE(reports, 3u);
    // Ten reports per second plus two for rounding and the edges: a transfer of 0.25 s allows 2 +
    // 2 = 4, far below one per chunk.
    EXPECT_LE(reports, static_cast<size_t>(seconds * 10) + 2) << seconds;
    EXPECT_TRUE(ReadFile(dir_ / "t") == body);
}

TEST_F(NetworkTest, RequestsReturnAsSoonAsTheirJobEnds) {
    NginxServer nginx;
    constexpr int kFiles = 20;
    // The files are compressed and written before the clock starts, so only the requests are
    // timed.
    for (int i = 0; i < kFiles; ++i) {
        WriteFile(nginx.file("s" + std::to_string(i) + ".gz"), Gzip(PatternBody(2048)));
    }
    const auto start = Clock::now();
    for (int i = 0; i < kFiles; ++i) {
        ASSERT_EQ(kResultOk, GetToFile(nginx.port(), ("/s" + std::to_string(i) + ".gz").c_str(),
                                       dir_ / ("s" + std::to_string(i)), 1, 2048));
    }
    // A request that waited for the next 100 ms poll would need two seconds for the twenty.
    EXPECT_LT(SecondsSince(start), kFiles * 0.1 / 2);
}

}  // namespace
