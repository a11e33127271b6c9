// Resumed and retried downloads: a large body cut off is kept and continued with a range request
// (in the same run and in the next one), the result is byte for byte the uninterrupted file, and
// every way a server can get a range wrong starts over from byte 0; memory downloads are retried
// after passing failures and a cancel ends their backoff. Against the fault server's range route
// and a real nginx, which serves ranges itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "patcher/transfer/downloader.h"
#include "patcher/transfer/http_get.h"
#include "patcher/transfer/resume_part.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/http.h"
#include "tests/support/fault_server.h"
#include "tests/support/fifo_guard.h"
#include "tests/support/hostile_routes.h"
#include "tests/support/nginx.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::Exists;
using testing_support::FaultServer;
using testing_support::Gzip;
using testing_support::PatternBody;
using testing_support::RangeLog;
using testing_support::RangeOptions;
using testing_support::RangeRoute;
using testing_support::ReadFile;
using testing_support::Route;
using testing_support::WriteFile;

constexpr char kHost[] = "127.0.0.1";
constexpr uint64_t kTestThreshold = 64 * 1024;

uint32_t CrcOf(const std::string& bytes) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The first answer cut after `cut` body bytes, the later ones whole; then `change` adjusts.
RangeOptions CutOnce(int64_t cut, void (*change)(RangeOptions&) = nullptr) {
    RangeOptions options;
    options.cutAfter = {cut, -1};
    if (change) {
        change(options);
    }
    return options;
}

void NewEtagLater(RangeOptions& options) {
    options.etags = {"\"v1\"", "\"v2\""};
}

class ResumeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::fault::Reset();
        HttpGet::SetDefaultTimeouts({5, 1});
        HttpGet::SetResumeThreshold(kTestThreshold);
        Downloader::SetRetryPolicy({.retries = 4, .firstDelayMillis = 1});
        for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
            unsetenv(name);
        }
        ASSERT_TRUE(platform::SetCurrentDirectory(dir_.path().c_str()));
        ASSERT_TRUE(driver().OpenLogChannel(0, (dir_ / "patch.log").c_str(), "w"));
    }
    void TearDown() override {
        HttpGet::SetDefaultTimeouts({});
        HttpGet::SetResumeThreshold(kResumeThresholdBytes);
        Downloader::SetRetryPolicy({});
    }

    PatchDriver& driver() { return *DriverOf(patcher_); }

    // The whole-file download of `content`, served gzip as `gzip` at path, into local.
    int Fetch(uint16_t port, const char* path, const std::string& gzip, const std::string& content,
              bool reporting = false) {
        DownloadRequest request{.server = kHost,
                                .port = port,
                                .remotePath = path,
                                .localPath = local_.c_str(),
                                .compressed = 1,
                                .downloadSize = static_cast<int>(gzip.size()),
                                .fileSize = static_cast<int>(content.size()),
                                .reporting = reporting,
                                .proof = {}};
        request.proof.size = static_cast<int64_t>(content.size());
        request.proof.crc = CrcOf(content);
        return driver().GetToFile(request);
    }

    size_t Logged(const std::string& start) const {
        size_t count = 0;
        std::istringstream log(ReadFile(dir_ / "patch.log"));
        for (std::string line; std::getline(log, line);) {
            const size_t text = line.find("Patcher: ");
            count +=
                line.compare(text == std::string::npos ? 0 : text + 9, start.size(), start) == 0
                    ? 1
                    : 0;
        }
        return count;
    }
    bool PartLeft() const { return Exists(part_) || Exists(part_ + ".meta"); }

    testing_support::TempDir dir_;
    testing_support::RecordingPatcher patcher_{testing_support::Notation::Lines};
    const std::string local_ = dir_ / "f.bin";
    const std::string part_ = local_ + ".gz.part";
    // Pattern bytes hardly compress, so the body is about as large as the file.
    const std::string content_ = PatternBody(600 * 1024);
    const std::string gzip_ = Gzip(content_);
};

// --- Received alongside the inflate ------------------------------------------------------------

// A large body is received on a thread of its own; one that turns out bad must stop coming at
// once, not when the server next sends a byte or the stall limit ends the wait.
TEST_F(ResumeTest, LargeBodyThatCannotBeInflatedStopsWithoutWaitingForTheRest) {
    HttpGet::SetDefaultTimeouts({5, 30});
    std::string body = gzip_.substr(0, 10);  // a gzip header, then no deflate data at all
    body += std::string(gzip_.size() - body.size(), '\xff');
    FaultServer server;
    server.Set("/f.bin.gz", Route::Stall(body, 200 * 1024));
    WriteFile(local_, "old bytes");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kResultGzip, Fetch(server.port(), "/f.bin.gz", gzip_, content_));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ("old bytes", ReadFile(local_));
    EXPECT_FALSE(PartLeft());
}

// --- Resumed in the same run ---------------------------------------------------------------------

TEST_F(ResumeTest, BodyCutAtHalfIsContinuedByteForByteWithOnlyTheRestFetched) {
    FaultServer server;
    auto answers = std::make_shared<RangeLog>();
    const int64_t half = static_cast<int64_t>(gzip_.size() / 2);
    server.Set("/f.bin.gz", RangeRoute(gzip_, CutOnce(half), answers));
    WriteFile(local_, "old bytes");

    ASSERT_EQ(kResultOk, Fetch(server.port(), "/f.bin.gz", gzip_, content_));
    EXPECT_TRUE(ReadFile(local_) == content_);
    EXPECT_FALSE(PartLeft());

    const std::vector<RangeLog::Answer> sent = answers->Answers();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(200, sent[0].status);
    EXPECT_EQ(206, sent[1].status);
    EXPECT_EQ(uint64_t(half), sent[1].from);
    EXPECT_EQ(gzip_.size() - half, sent[1].bodyBytes);
    EXPECT_EQ(1u, Logged("Retrying /f.bin.gz in "));
    EXPECT_EQ(1u, Logged("Asking for the rest of "));
    std::printf(
        "resume: body of %zu bytes cut at %lld; the second attempt fetched %llu bytes "
        "(%.1f%% of the body)\n",
        gzip_.size(), static_cast<long long>(half),
        static_cast<unsigned long long>(sent[1].bodyBytes),
        100.0 * static_cast<double>(sent[1].bodyBytes) / static_cast<double>(gzip_.size()));
}

// Whatever goes wrong with the range, the file ends up the same: the kept bytes are dropped and
// the body comes whole, from the answer itself (a 200) or from one more request without a range.
TEST_F(ResumeTest, ServerThatDoesNotContinueTheBodyStartsItOverFromByteZero) {
    const int64_t third = static_cast<int64_t>(gzip_.size() / 3);
    struct Case {
        const char* name;
        RangeOptions options;
        std::vector<int> statuses;
    } cases[] = {
        {"200 instead of 206",
         CutOnce(third, [](RangeOptions& o) { o.ignoreRanges = true; }),
         {200, 200}},
        {"changed validator", CutOnce(third, NewEtagLater), {200, 200}},
        {"206 under another validator",
         CutOnce(third,
                 [](RangeOptions& o) {
                     NewEtagLater(o);
                     o.ignoreIfRange = true;
                 }),
         {200, 206, 200}},
        {"mismatching total",
         CutOnce(third, [](RangeOptions& o) { o.claimedTotal = 12345; }),
         {200, 206, 200}},
        {"206 from another offset",
         CutOnce(third, [](RangeOptions& o) { o.startShift = 1000; }),
         {200, 206, 200}},
        {"short 206", CutOnce(third, [](RangeOptions& o) { o.endShort = 1000; }), {200, 206, 200}},
        {"416", CutOnce(third, [](RangeOptions& o) { o.refuseRanges = true; }), {200, 416, 200}},
        {"206 under a weak ETag",
         CutOnce(third,
                 [](RangeOptions& o) {
                     o.etags = {"\"v1\"", "W/\"v1\""};
                     o.ignoreIfRange = true;
                 }),
         {200, 206, 200}},
        // Nothing that could guard a range: nothing is kept, and the retry asks for it whole.
        {"weak ETag only",
         CutOnce(third, [](RangeOptions& o) { o.etags = {"W/\"v1\""}; }),
         {200, 200}},
    };
    for (const Case& c : cases) {
        const size_t startedOver = Logged("Fetching /f.bin.gz again from byte 0");
        FaultServer server;
        auto answers = std::make_shared<RangeLog>();
        server.Set("/f.bin.gz", RangeRoute(gzip_, c.options, answers));
        ASSERT_EQ(kResultOk, Fetch(server.port(), "/f.bin.gz", gzip_, content_)) << c.name;
        EXPECT_TRUE(ReadFile(local_) == content_) << c.name;
        std::vector<int> statuses;
        for (const RangeLog::Answer& answer : answers->Answers()) {
            statuses.push_back(answer.status);
        }
        EXPECT_EQ(c.statuses, statuses) << c.name;
        if (statuses.size() == 3) {
            // Refused on its head, before a kept byte is used: the whole body is asked for at
            // once, without a backoff.
            EXPECT_FALSE(answers->Answers()[2].askedRange) << c.name;
            EXPECT_EQ(startedOver + 1, Logged("Fetching /f.bin.gz again from byte 0")) << c.name;
        }
        // Only a body something can guard is kept and asked for in part.
        EXPECT_EQ(c.name != std::string("weak ETag only"), answers->Answers()[1].askedRange)
            << c.name;
        EXPECT_FALSE(PartLeft()) << c.name;
    }
}

// A part of ours whose record cannot guard a range is dropped before the request goes out, with
// a line that says why: the one request asks for the body from byte 0.
TEST_F(ResumeTest, AKeptPartThatCannotBeContinuedIsDroppedBeforeTheRequest) {
    using Kind = ResumeRecord::Validator;
    const size_t kept = gzip_.size() / 3;
    struct Case {
        const char* name;
        std::string url;  // "" : the server's own
        Kind kind;
        std::string validator;
        size_t keptBytes;
        const char* line;
    } cases[] = {
        {"a record for another URL", "http://127.0.0.1:1/f.bin.gz", Kind::kETag, "\"v1\"", kept,
         "The kept part is of another URL"},
        {"a weak ETag in the record", "", Kind::kETag, "W/\"v1\"", kept,
         "The kept part's validator is a weak ETag"},
        {"a part as long as the body", "", Kind::kETag, "\"v1\"", gzip_.size(),
         "The kept part holds none or all of its body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultServer server;
        auto answers = std::make_shared<RangeLog>();
        server.Set("/f.bin.gz", RangeRoute(gzip_, RangeOptions(), answers));
        {
            ResumePart part(local_, true);
            ASSERT_TRUE(part.Begin({c.url.empty() ? server.url("/f.bin.gz") : c.url, c.kind,
                                    c.validator, gzip_.size()}));
            part.Append(gzip_.data(), c.keptBytes);
        }
        ASSERT_EQ(0, Fetch(server.port(), "/f.bin.gz", gzip_, content_));
        EXPECT_TRUE(ReadFile(local_) == content_);
        const std::vector<RangeLog::Answer> sent = answers->Answers();
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(200, sent[0].status);
        EXPECT_FALSE(sent[0].askedRange);
        EXPECT_EQ(1u,
                  Logged(std::string(c.line) + "; the kept bytes of " + local_ + " are dropped."));
        EXPECT_FALSE(PartLeft());
    }
}

// A retry carries on where the bars were: neither the file's bar, the overall bar nor the bytes
// downloaded go back, whether the retry resumes the body or fetches it from byte 0.
TEST_F(ResumeTest, BarsAndBytesNeverGoBackDuringARetry) {
    const int64_t third = static_cast<int64_t>(gzip_.size() / 3);
    struct Case {
        const char* name;
        RangeOptions options;
    } cases[] = {
        {"resumed", CutOnce(third)},
        {"from byte 0", CutOnce(third, [](RangeOptions& o) { o.ignoreRanges = true; })},
    };
    for (const Case& c : cases) {
        FaultServer server;
        server.Set("/f.bin.gz", RangeRoute(gzip_, c.options, std::make_shared<RangeLog>()));
        PatchDriverTestPeer(driver()).bytesDownloaded = 0;
        PatchDriverTestPeer(driver()).bytesToDownload = static_cast<uint32_t>(gzip_.size());
        PatchDriverTestPeer(driver()).bytesDecompressed = 0;
        PatchDriverTestPeer(driver()).bytesToDecompress = static_cast<uint32_t>(content_.size());
        std::map<int, int> last;
        uint32_t lastBytes = 0;
        bool backwards = false;
        patcher_.onProgress = [&](int percent, int channel) {
            if (channel == kChannelDownload || channel == kChannelOverall) {
                backwards = backwards || (last.count(channel) && percent < last[channel]);
                last[channel] = percent;
            }
            const uint32_t bytes = PatchDriverTestPeer(driver()).bytesDownloaded.load();
            backwards = backwards || bytes < lastBytes;
            lastBytes = bytes;
        };
        ASSERT_EQ(0, Fetch(server.port(), "/f.bin.gz", gzip_, content_, true)) << c.name;
        patcher_.onProgress = nullptr;
        EXPECT_FALSE(backwards) << c.name;
        // A retry's resumed bytes came in this run: none counts as kept from an earlier one.
        EXPECT_EQ(0u, patcher_.GetBytesKept()) << c.name;
        EXPECT_EQ(100, last[kChannelOverall]) << c.name;
        EXPECT_EQ(gzip_.size(), PatchDriverTestPeer(driver()).bytesDownloaded.load()) << c.name;
    }
}

// --- Resumed in the next run ---------------------------------------------------------------------

TEST_F(ResumeTest, FailedRunKeepsThePartAndTheNextRunContinuesIt) {
    Downloader::SetRetryPolicy({.retries = 0});
    FaultServer server;
    auto answers = std::make_shared<RangeLog>();
    const int64_t cut = static_cast<int64_t>(gzip_.size() / 2);
    server.Set("/f.bin.gz", RangeRoute(gzip_, CutOnce(cut), answers));
    WriteFile(local_, "old bytes");

    EXPECT_EQ(kResultRead, Fetch(server.port(), "/f.bin.gz", gzip_, content_));
    EXPECT_EQ("old bytes", ReadFile(local_));
    EXPECT_TRUE(ReadFile(part_) == gzip_.substr(0, cut));
    EXPECT_TRUE(Exists(part_ + ".meta"));
    EXPECT_EQ(0u, patcher_.GetBytesKept());

    ASSERT_EQ(kResultOk, Fetch(server.port(), "/f.bin.gz", gzip_, content_));
    EXPECT_TRUE(ReadFile(local_) == content_);
    // The rate leaves them out: they were not received by this request.
    EXPECT_EQ(uint64_t(cut), patcher_.GetBytesKept());
    ASSERT_EQ(2u, answers->Answers().size());
    EXPECT_EQ(206, answers->Answers()[1].status);
    EXPECT_EQ(uint64_t(cut), answers->Answers()[1].from);
    EXPECT_FALSE(PartLeft());
}

// The question with the download size leaves out what an interrupted run kept: the scan finds
// the kept part of a file that needs its whole body.
TEST_F(ResumeTest, TheScanFindsWhatAnEarlierRunKept) {
    Downloader::SetRetryPolicy({.retries = 0});
    FaultServer server;
    const int64_t cut = static_cast<int64_t>(gzip_.size() / 2);
    server.Set("/f.bin", RangeRoute(gzip_, CutOnce(cut), std::make_shared<RangeLog>()));
    server.Set("/manifest.xml",
               Route::Ok(Gzip("<HaldenPatcher><Product Name='P'><File Name='f.bin' TotalSize='" +
                              std::to_string(content_.size()) + "' DownloadSize='" +
                              std::to_string(gzip_.size()) + "' CRC='" +
                              std::to_string(CrcOf(content_)) + "'/></Product></HaldenPatcher>")));
    WriteFile(local_, "old bytes");
    EXPECT_EQ(30, Fetch(server.port(), "/f.bin", gzip_, content_));
    ASSERT_TRUE(ReadFile(part_) == gzip_.substr(0, cut));

    testing_support::RecordingPatcher next;  // the next run, from the game directory
    ASSERT_TRUE(next.Initialize(kHost, server.port(), "/manifest.xml", kFlagWait));
    ASSERT_TRUE(next.NeedsPatch());
    EXPECT_EQ(uint32_t(cut), next.KeptDownloadBytes());
}

TEST_F(ResumeTest, BodiesBelowTheThresholdAreNotKept) {
    Downloader::SetRetryPolicy({.retries = 0});
    const std::string small = PatternBody(kTestThreshold / 2);
    const std::string gzip = Gzip(small);
    FaultServer server;
    auto answers = std::make_shared<RangeLog>();
    server.Set("/f.bin.gz", RangeRoute(gzip, CutOnce(1000), answers));
    EXPECT_EQ(kResultRead, Fetch(server.port(), "/f.bin.gz", gzip, small));
    EXPECT_FALSE(PartLeft());
    ASSERT_EQ(kResultOk, Fetch(server.port(), "/f.bin.gz", gzip, small));
    EXPECT_FALSE(answers->Answers()[1].askedRange);
}

// The part of a run killed midway, as ResumePart leaves it, continued from a real nginx; a stale
// validator gets the whole body instead.
TEST_F(ResumeTest, NginxContinuesAKeptPartUnderItsValidator) {
    testing_support::NginxServer nginx;
    WriteFile(nginx.file("f.bin.gz"), gzip_);
    const std::string url = nginx.url("/f.bin.gz");
    platform::http::ResponseHead served;
    {
        auto session = platform::http::Session::Open("test", platform::http::ProxyMode::Direct);
        platform::http::Connection connection(*session, kHost, nginx.port());
        platform::http::Request request(connection, "HEAD", "/f.bin.gz", "HTTP/1.1", {});
        ASSERT_TRUE(request.Send());
        served = request.Head();
    }
    ASSERT_FALSE(served.etag.empty());
    ASSERT_FALSE(served.lastModified.empty());
    const size_t kept = gzip_.size() / 2;
    using Kind = ResumeRecord::Validator;
    struct Case {
        const char* name;
        Kind kind;
        std::string validator;
        int status;
    } cases[] = {{"ETag", Kind::kETag, served.etag, 206},
                 {"Last-Modified", Kind::kLastModified, served.lastModified, 206},
                 {"stale ETag", Kind::kETag, "\"0-0\"", 200}};
    for (const Case& c : cases) {
        {
            ResumePart part(local_, true);
            ASSERT_TRUE(part.Begin({url, c.kind, c.validator, gzip_.size()})) << c.name;
            part.Append(gzip_.data(), kept);
        }
        const std::string before = nginx.AccessLog();
        ASSERT_EQ(kResultOk, Fetch(nginx.port(), "/f.bin.gz", gzip_, content_)) << c.name;
        EXPECT_TRUE(ReadFile(local_) == content_) << c.name;
        EXPECT_FALSE(PartLeft()) << c.name;

        std::string line = nginx.AccessLog().substr(before.size());
        line = line.substr(line.rfind("GET ") == std::string::npos ? 0 : line.rfind("GET "));
        unsigned status = 0;
        unsigned long long bytesSent = 0;
        ASSERT_EQ(2, std::sscanf(line.c_str(), "GET /f.bin.gz %u %llu", &status, &bytesSent))
            << line;
        EXPECT_EQ(c.status, static_cast<int>(status)) << c.name;
        // Headers come on top of the body bytes.
        const size_t body = c.status == 206 ? gzip_.size() - kept : gzip_.size();
        EXPECT_GE(bytesSent, body) << c.name;
        EXPECT_LT(bytesSent, body + 1024) << c.name;
    }
}

// Kept bytes that went bad (a power cut can leave a part with a bad tail) spoil the result: it is
// dropped and the file fetched once more from byte 0; a body bad on the server too is then
// reported once as the bad file it is.
TEST_F(ResumeTest, ResumedFileThatFailsItsProofIsFetchedOnceMoreFromByteZero) {
    std::string damaged = gzip_;
    damaged[damaged.size() / 4] ^= 0x20;
    const size_t kept = gzip_.size() / 2;
    struct Case {
        const char* name;
        std::string served;
        int result;
    } cases[] = {{"good on the server", gzip_, kResultOk},
                 {"bad on the server too", damaged, kResultGzip}};
    for (const Case& c : cases) {
        FaultServer server;
        auto answers = std::make_shared<RangeLog>();
        server.Set("/f.bin.gz", RangeRoute(c.served, RangeOptions(), answers));
        {
            ResumePart part(local_, true);
            ASSERT_TRUE(part.Begin(
                {server.url("/f.bin.gz"), ResumeRecord::Validator::kETag, "\"v1\"", gzip_.size()}));
            part.Append(damaged.data(), kept);
        }
        WriteFile(local_, "old bytes");
        patcher_.ClearEvents();
        patcher_.SetCancelled(false);
        PatchDriverTestPeer(driver()).abort.store(false);
        EXPECT_EQ(c.result, Fetch(server.port(), "/f.bin.gz", c.served, content_, true)) << c.name;
        EXPECT_TRUE(ReadFile(local_) == (c.result == 0 ? content_ : "old bytes")) << c.name;
        const std::vector<RangeLog::Answer> sent = answers->Answers();
        ASSERT_EQ(2u, sent.size()) << c.name;
        EXPECT_EQ(206, sent[0].status) << c.name;
        EXPECT_FALSE(sent[1].askedRange) << c.name;
        EXPECT_EQ(c.result == 0 ? 0u : 1u, patcher_.EventsStartingWith("error").size()) << c.name;
        EXPECT_FALSE(PartLeft()) << c.name;
    }
}

// Names the patcher did not make are never written: a part without our record beside it, or a
// record that is not ours, stays as it was, and the download goes on without keeping anything.
TEST_F(ResumeTest, FilesUnderThePartsNamesThatAreNotOursAreLeftAlone) {
    Downloader::SetRetryPolicy({.retries = 0});
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {{"part", part_}, {"record", part_ + ".meta"}};
    for (const Case& c : cases) {
        FaultServer server;
        auto answers = std::make_shared<RangeLog>();
        const int64_t cut = static_cast<int64_t>(gzip_.size() / 2);
        server.Set("/f.bin.gz", RangeRoute(gzip_, CutOnce(cut), answers));
        WriteFile(c.path, "someone else's file");
        EXPECT_EQ(kResultRead, Fetch(server.port(), "/f.bin.gz", gzip_, content_)) << c.name;
        ASSERT_EQ(kResultOk, Fetch(server.port(), "/f.bin.gz", gzip_, content_)) << c.name;
        EXPECT_TRUE(ReadFile(local_) == content_) << c.name;
        EXPECT_FALSE(answers->Answers()[1].askedRange) << c.name;
        EXPECT_EQ("someone else's file", ReadFile(c.path)) << c.name;
        EXPECT_FALSE(Exists(c.path == part_ ? part_ + ".meta" : part_)) << c.name;
        platform::DeleteFile(c.path.c_str());
    }
}

// A kept part replaced, between two runs, by a second name of a file elsewhere that holds the
// same bytes (so that the range would continue it), or by a FIFO: the part is not resumed from,
// nothing blocks, and a new part replaces the name while the file elsewhere keeps its bytes,
// mode and time.
TEST_F(ResumeTest, AKeptPartThatIsNotAFileOfOursIsReplacedNeverWrittenThrough) {
    Downloader::SetRetryPolicy({.retries = 0});
    const int64_t cut = static_cast<int64_t>(gzip_.size() / 2);
    const testing_support::TempDir elsewhere;
    const std::string outside = elsewhere / "kept";
    struct Case {
        const char* what;
        bool fifo;
    } cases[] = {{"a hard link", false}, {"a FIFO", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FaultServer server;
        auto answers = std::make_shared<RangeLog>();
        server.Set("/f.bin.gz", RangeRoute(gzip_, CutOnce(cut), answers));
        ASSERT_EQ(30, Fetch(server.port(), "/f.bin.gz", gzip_, content_));
        ASSERT_TRUE(Exists(part_ + ".meta"));
        ASSERT_EQ(0, std::remove(part_.c_str()));
        if (c.fifo) {
            ASSERT_EQ(0, mkfifo(part_.c_str(), 0666));
        } else {
            WriteFile(outside, gzip_.substr(0, static_cast<size_t>(cut)));
            ASSERT_EQ(0, chmod(outside.c_str(), 0444));
            testing_support::SetModificationTime(outside, 1000000);
            ASSERT_EQ(0, link(outside.c_str(), part_.c_str()));
        }
        const int result = testing_support::WithoutBlocking<int>(
            part_, [&] { return Fetch(server.port(), "/f.bin.gz", gzip_, content_); });
        ASSERT_EQ(0, result);
        EXPECT_TRUE(ReadFile(local_) == content_);
        ASSERT_EQ(2u, answers->Answers().size());
        EXPECT_FALSE(answers->Answers()[1].askedRange);
        EXPECT_FALSE(PartLeft());
        if (!c.fifo) {
            struct stat status {};
            ASSERT_EQ(0, stat(outside.c_str(), &status));
            EXPECT_TRUE(ReadFile(outside) == gzip_.substr(0, static_cast<size_t>(cut)));
            EXPECT_EQ(0444u, status.st_mode & 07777);
            EXPECT_EQ(1000000, status.st_mtim.tv_sec);
            EXPECT_EQ(1u, status.st_nlink);
        }
    }
}

// --- Memory downloads ----------------------------------------------------------------------------

TEST_F(ResumeTest, MemoryDownloadsAreRetriedAfterPassingFailuresOnly) {
    const std::string text = "<HaldenPatcher Product=\"Crownfall\"/>";
    struct Case {
        const char* name;
        std::vector<Route> answers;
        int result;
        size_t requests;
    } cases[] = {
        {"503, then cut short, then whole",
         {Route::Status(503, "busy"), Route::CutOff(text, 5), Route::Ok(text)},
         kResultOk,
         3},
        {"404 is the answer", {Route::Status(404, "gone")}, kResultOk, 1},
        {"always 503: the last page is the answer", {Route::Status(503, "busy")}, kResultOk, 5},
    };
    for (const Case& c : cases) {
        FaultServer server;
        auto count = std::make_shared<std::atomic<size_t>>(0);
        Route route;
        route.answer = [answers = c.answers, count](const std::string&) {
            return answers[std::min(count->fetch_add(1), answers.size() - 1)];
        };
        server.Set("/m.xml", route);
        char buffer[256];
        EXPECT_EQ(c.result,
                  driver().GetToMemory(buffer, sizeof buffer, kHost, server.port(), "/m.xml", 0))
            << c.name;
        EXPECT_EQ(c.requests, server.RequestCount()) << c.name;
        EXPECT_EQ(c.requests - 1, Logged("Retrying /m.xml in ")) << c.name;
        EXPECT_STREQ(c.answers[std::min(c.requests, c.answers.size()) - 1].body.c_str(), buffer)
            << c.name;
        ASSERT_TRUE(driver().OpenLogChannel(0, (dir_ / "patch.log").c_str(), "w"));
    }
    // The signed-release fetch takes the same way.
    FaultServer server;
    auto count = std::make_shared<std::atomic<size_t>>(0);
    Route route;
    route.answer = [count, text](const std::string&) {
        return count->fetch_add(1) == 0 ? Route::CutOff(text, 3) : Route::Ok(text);
    };
    server.Set("/m.xml", route);
    EXPECT_EQ(text, PatchDriverTestPeer(driver())
                        .downloader.DownloadBytes(256, kHost, server.port(), "/m.xml")
                        .value_or(""));
    EXPECT_EQ(2u, server.RequestCount());
}

TEST_F(ResumeTest, CancelEndsAMemoryDownloadsBackoffAtOnce) {
    Downloader::SetRetryPolicy({.retries = 4, .firstDelayMillis = 20000});
    FaultServer server;
    server.Set("/m.xml", Route::Status(502, "bad gateway"));
    std::thread canceller([this, &server] {
        server.WaitForRequests(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        PatchDriverTestPeer(driver()).abort.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    char buffer[64];
    EXPECT_EQ(kResultCancelled,
              driver().GetToMemory(buffer, sizeof buffer, kHost, server.port(), "/m.xml", 0));
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(1u, server.RequestCount());
    EXPECT_EQ(1u, Logged("Retrying /m.xml in "));
}

}  // namespace
