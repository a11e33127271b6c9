// Download requests and the HTTP transfer against a real nginx, a real forward proxy and the
// fault server: memory and file downloads, the request on the wire, error codes, progress, the
// cancel rule, and that a failed file download never damages the file it was meant to replace.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "patcher/transfer/downloader.h"
#include "patcher/transfer/http_get.h"
#include "patcher/transfer/staging.h"
#include "patcher/transfer/transfer_estimator.h"
#include "platform/fault.h"
#include "platform/file.h"
#include "platform/window.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/proxy.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::FaultServer;
using testing_support::Gzip;
using testing_support::PatternBody;
using testing_support::ReadFile;
using testing_support::Route;
using testing_support::WriteFile;

// Drives downloads end to end. A test puts files on a local nginx or scripts a route of
// FaultServer, calls the driver through the fixture's helpers, and then compares the result code,
// the delivered bytes, the patch log and the events RecordingPatcher kept. Retry policy, timeouts,
// proxy variables and armed faults are set outside the fixture's own objects, so SetUp puts them
// in a known state before a test starts. Rows of a table share one driver, so tables reset the
// cancel flag, counters, events or log where an earlier row would otherwise show through.
constexpr char kHost[] = "127.0.0.1";

class DownloadTest : public ::testing::Test {
  protected:
    // A failed ASSERT in here keeps the test body from running, so no test goes on without its
    // directory or its log.
    void SetUp() override {
        platform::fault::Reset();
        // The stalled-body case ends only when a timeout strikes, so small values keep it short.
        HttpGet::SetDefaultTimeouts({5, 1});
        SetFileCopyRetryDelay(1);
        // One first attempt and up to four retries, with waits that start at a millisecond. Cases
        // that fail on every attempt therefore stay quick; tests about the waits themselves set
        // their own policy.
        Downloader::SetRetryPolicy({.retries = 4, .firstDelayMillis = 1});
        // A proxy set in the developer's or build machine's environment would reroute the
        // requests, so the variables go away first. The proxy test sets http_proxy itself.
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        unsetenv("no_proxy");
        unsetenv("NO_PROXY");
        ASSERT_TRUE(platform::SetCurrentDirectory(dir_.path().c_str()));
        ASSERT_TRUE(driver().OpenLogChannel(0, (dir_ / "patch.log").c_str(), "w"));
    }
    // Faults and retry policy outlive the fixture object, so they are put back for whatever runs
    // next in the same process.
    void TearDown() override {
        platform::fault::Reset();
        Downloader::SetRetryPolicy({});
    }
    size_t LoggedRetries() const {
        size_t count = 0;
        for (const std::string& line : LogLines()) {
            // rfind with position 0 can match only at the start, which makes it a prefix test
            // without searching the rest of the line.
            count += line.rfind("Retrying ", 0) == 0 ? 1 : 0;
        }
        return count;
    }

    // Gives the same driver throughout a test, so counters, the abort flag and the connection type
    // carry over from one call to the next.
    PatchDriver& driver() { return *DriverOf(patcher_); }

    // The log's lines without their time prefix and "Patcher: ".
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        std::istringstream log(ReadFile(dir_ / "patch.log"));
        for (std::string line; std::getline(log, line);) {
            const size_t text = line.find("Patcher: ");
            // The marker "Patcher: " is nine characters long, hence the 9. A line without it is
            // kept whole, so unexpected output still shows up in a comparison.
            lines.push_back(text == std::string::npos ? line : line.substr(text + 9));
        }
        return lines;
    }
    // Compares whole lines, not parts of them. The log is read again on each call, so the answer
    // includes what was logged since the last one.
    bool Logged(const std::string& line) const {
        for (const std::string& logged : LogLines()) {
            if (logged == line) {
                return true;
            }
        }
        return false;
    }
    // Names in the directory left behind by a download: temporary and ".gz" files.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        if (DIR* directory = opendir(dir_.path().c_str())) {
            while (dirent* entry = readdir(directory)) {
                const std::string name = entry->d_name;
                // The size test comes first because size() - 3 would wrap around for a shorter
                // name and make compare throw. ".new" is searched anywhere in the name, the other
                // two only at its start and its end.
                if (name.rfind("spatchfile_", 0) == 0 || name.find(".new") != std::string::npos ||
                    (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0)) {
                    names.push_back(name);
                }
            }
            closedir(directory);
        }
        return names;
    }

    int GetToMemory(char* buffer, uint32_t capacity, uint16_t port, const char* path,
                    int compressed) {
        return driver().GetToMemory(buffer, capacity, kHost, port, path, compressed);
    }
    // The two sizes are what the caller announces, not what the server sends: the defaults of 1000
    // are used with bodies of 100000 bytes and the download still succeeds. The temporary file is
    // on by default, reporting is off.
    int GetToFile(uint16_t port, const char* path, const std::string& local, int compressed,
                  bool useTemporary = true, bool reporting = false, int downloadSize = 1000,
                  int fileSize = 1000) {
        return driver().GetToFile(kHost, port, path, local.c_str(), compressed, downloadSize,
                                  fileSize, useTemporary, reporting);
    }

    // Must stay declared before patcher_. Members are destroyed in reverse order, so the patcher,
    // whose driver has the log open, goes away before the directory that holds the log.
    testing_support::TempDir dir_;
    testing_support::RecordingPatcher patcher_{testing_support::Notation::Lines};
};

// --- Memory downloads --------------------------------------------------------------------------

TEST_F(DownloadTest, MemoryDownloadsInflateGzipAndPassPlainBodiesThrough) {
    testing_support::NginxServer nginx;
    const std::string text = "<HaldenPatcher Product=\"Crownfall\"/>";
    WriteFile(nginx.file("m.xml.gz"), Gzip(text));
    WriteFile(nginx.file("plain.txt"), text);
    // Its first bytes inflate as raw deflate data into a few bytes before a data error.
    const std::string dated = "2024-01-01 fixed things\n";
    WriteFile(nginx.file("dated.txt"), dated);
    // Whatever the inflated text says, it is delivered inflated.
    const std::string hello = "Hello";
    WriteFile(nginx.file("hello.gz"), Gzip(hello));
    // expected is a reference, so the strings it names have to be declared before the table and
    // outlive it. The compressed flag permits inflating but does not demand it: a plain body asked
    // for with 1 arrives unchanged.
    struct Case {
        const char* path;
        int compressed;
        const std::string& expected;
    } cases[] = {{"/m.xml.gz", 1, text},
                 {"/plain.txt", 1, text},
                 {"/plain.txt", 0, text},
                 {"/dated.txt", 1, dated},
                 {"/hello.gz", 1, hello}};
    for (const Case& c : cases) {
        // Unlike GetToMemory, this call allocates the buffer itself from the given size and
        // returns null on failure, so the pointer is checked before it is read as a string.
        std::unique_ptr<char[]> buffer =
            patcher_.DownloadToMemory(1000, kHost, nginx.port(), c.path, c.compressed);
        ASSERT_TRUE(buffer) << c.path;
        EXPECT_EQ(c.expected, std::string(buffer.get()))
            << c.path << " compressed " << c.compressed;
    }
}

TEST_F(DownloadTest, MemoryDownloadsDeliverTheBodyWhateverTheStatus) {
    // The answer is a 401, yet the call succeeds and the error page is the content. File downloads
    // differ: there an error status ends in kResultRead.
    FaultServer server;
    server.Set("/manifest.gz", Route::Unauthorized());
    char buffer[4096];
    ASSERT_EQ(kResultOk, GetToMemory(buffer, sizeof buffer, server.port(), "/manifest.gz", 1));
    EXPECT_NE(nullptr, std::strstr(buffer, "Authorization Required"));
}

TEST_F(DownloadTest, MemoryDownloadsFollowRedirectsAndReadChunkedAndLargeBodies) {
    FaultServer server;
    std::string large;
    // Each line carries its own offset, so a piece that is lost, repeated or out of place changes
    // the text. The loop stops within one line past 200000 bytes, well inside the 300000-byte
    // buffer.
    while (large.size() < 200000) {
        large += "a line of a large text body " + std::to_string(large.size()) + "\n";
    }
    server.Set("/moved", Route::Redirect("/target"));
    server.Set("/target", Route::Ok("after the redirect"));
    server.Set("/chunked", Route::Chunked("a body sent in chunks of seven bytes", 7));
    server.Set("/large", Route::Ok(large));
    struct Case {
        const char* path;
        std::string expected;
    } cases[] = {{"/moved", "after the redirect"},
                 {"/chunked", "a body sent in chunks of seven bytes"},
                 {"/large", large}};
    std::vector<char> buffer(300000);
    for (const Case& c : cases) {
        ASSERT_EQ(kResultOk, GetToMemory(buffer.data(), buffer.size(), server.port(), c.path, 0))
            << c.path;
        // Compares inside EXPECT_TRUE so that a mismatch does not print 200000 characters twice.
        EXPECT_TRUE(c.expected == std::string(buffer.data())) << c.path;
    }
}

TEST_F(DownloadTest, MemoryBufferMustHoldTheBodyAndItsTerminator) {
    FaultServer server;
    server.Set("/nine", Route::Ok("123456789"));
    server.Set("/ten", Route::Ok("1234567890"));
    // Ten bytes hold nine characters and the terminating zero. The nine-byte body just fits, and
    // the ten-byte body is refused although its text alone would fit.
    char buffer[10];
    ASSERT_EQ(kResultOk, GetToMemory(buffer, sizeof buffer, server.port(), "/nine", 1));
    EXPECT_STREQ("123456789", buffer);

    // Filled with a visible character first, so the check after the failed call proves that the
    // whole buffer was cleared and not merely left as it was.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(kResultRead, GetToMemory(buffer, sizeof buffer, server.port(), "/ten", 1));
    EXPECT_EQ(std::string(sizeof buffer, '\0'), std::string(buffer, sizeof buffer));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/ten";
    EXPECT_TRUE(Logged("Http get error 30: Buffer too small to hold " + url));
}

TEST_F(DownloadTest, MemoryDownloadsOnTheWorkerLeaveTheDialogsMessagesAlone) {
    FaultServer server;
    // Eleven bytes in steps of four make three pieces, with pauses of 250 ms, so the download
    // lasts long enough for a message pump inside it to have picked up the waiting message.
    server.Set("/slow", Route::Drip("a slow body", 4, 250));
    std::atomic<int> handled{0};
    // Created on the test's own thread, which plays the dialog thread here; the download runs on
    // the worker.
    const platform::WindowHandle dialog =
        platform::CreateWindow([&](platform::WindowHandle, uint32_t, uintptr_t, intptr_t) {
            handled.fetch_add(1);
            return intptr_t{0};
        });
    // Posted before the worker starts, so the message is already waiting during the whole
    // download.
    platform::PostMessage(dialog, platform::kMessageUser + 1, 0, 0);
    char buffer[64];
    int result = -2;
    std::thread worker(
        [&] { result = GetToMemory(buffer, sizeof buffer, server.port(), "/slow", 0); });
    // Joining first makes it safe to read result and buffer, which the worker writes without a
    // lock.
    worker.join();
    EXPECT_EQ(kResultOk, result);
    EXPECT_STREQ("a slow body", buffer);
    // The dialog's message waits for the dialog thread's own pump.
    EXPECT_EQ(0, handled.load());
    platform::Message message;
    // Shows that the message was still queued and not lost: one dispatch on this thread raises the
    // count from 0 to 1.
    ASSERT_TRUE(platform::PeekMessage(&message, true));
    platform::DispatchMessage(message);
    EXPECT_EQ(1, handled.load());
    platform::DestroyWindow(dialog);
}

TEST_F(DownloadTest, DownloadToMemoryWithoutSizeMakesNoRequest) {
    FaultServer server;
    // A size of zero and a null host are both turned down before a connection is made, which the
    // request count confirms.
    EXPECT_EQ(nullptr, patcher_.DownloadToMemory(0, kHost, server.port(), "/x", 1));
    EXPECT_EQ(nullptr, patcher_.DownloadToMemory(10, nullptr, server.port(), "/x", 1));
    EXPECT_EQ(0u, server.RequestCount());
}

// --- The request on the wire ---------------------------------------------------------------

TEST_F(DownloadTest, RemotePathsWithEitherSeparatorGiveOneUrl) {
    FaultServer server;
    server.Set("/a/b.gz", Route::Ok("b"));
    // Backslashes turn into slashes and a missing leading slash is added, so all three spellings
    // reach the one route the server has.
    for (const char* path : {"/a/b.gz", "\\a\\b.gz", "a/b.gz"}) {
        char buffer[16];
        ASSERT_EQ(kResultOk, GetToMemory(buffer, sizeof buffer, server.port(), path, 0)) << path;
        EXPECT_STREQ("b", buffer) << path;
    }
    for (const std::string& request : server.Requests()) {
        EXPECT_EQ(0u, request.find("GET /a/b.gz HTTP/1.1\r\n")) << request;
    }
}

TEST_F(DownloadTest, RequestCarriesExactlyTheClientsHeaders) {
    FaultServer server;
    server.Set("/x", Route::Ok("x"));
    char buffer[16];
    ASSERT_EQ(kResultOk, GetToMemory(buffer, sizeof buffer, server.port(), "/x", 1));
    ASSERT_EQ(1u, server.RequestCount());

    std::vector<std::string> lines;
    std::istringstream head(server.Requests()[0]);
    for (std::string line; std::getline(head, line);) {
        // getline splits at the line feed and leaves the carriage return of HTTP's line ends
        // behind. The empty line that closes the head is dropped as well.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    // Sorting starts after the request line, which has to stay first; the order of the headers
    // does not matter to the comparison.
    std::sort(lines.begin() + 1, lines.end());
    // Four entries, not five. The two literals of the Accept line have no comma between them and
    // join into one string, so "Accept-Encoding: x-zip" is part of that header's value and no
    // header of its own. The doubled "Accept: Accept:" is expected on the wire too.
    const std::vector<std::string> expected = {
        "GET /x HTTP/1.1",
        "Accept: Accept: application/x-zip-compressed; application/octet-stream; text/*, "
        "Accept-Encoding: x-zip",
        "Host: 127.0.0.1:" + std::to_string(server.port()),
        "User-Agent: Orla Patcher",
    };
    EXPECT_EQ(expected, lines);
}

TEST_F(DownloadTest, OnlyConnectionTypeOneUsesTheEnvironmentsProxy) {
    FaultServer server;
    server.Set("/x", Route::Ok("x"));
    testing_support::ForwardProxy proxy;
    setenv("http_proxy", proxy.url().c_str(), 1);
    struct Case {
        int type;
        // A running total, not a count per row. Type 1 raises it from 0 to 1, and types 2 and 3
        // leave it there because they go straight to the server. All four requests reach the
        // server either way.
        size_t forwarded;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}};
    for (const Case& c : cases) {
        driver().SetConnectionType(c.type);
        char buffer[16];
        ASSERT_EQ(kResultOk, GetToMemory(buffer, sizeof buffer, server.port(), "/x", 0)) << c.type;
        EXPECT_STREQ("x", buffer);
        EXPECT_EQ(c.forwarded, proxy.ForwardedCount()) << "after type " << c.type;
    }
    EXPECT_EQ(4u, server.RequestCount());
}

// --- Failures ------------------------------------------------------------------------------

TEST_F(DownloadTest, TransferFailuresHaveTheirCodes) {
    // The codes of one attempt; the retries after it are tested below.
    Downloader::SetRetryPolicy({.retries = 0});
    // Without retries a row makes one attempt, so its code and log line belong to that attempt.
    FaultServer server;
    server.Set("/cut", Route::CutOff(PatternBody(5000), 1000));
    server.Set("/stall", Route::Stall(PatternBody(5000), 1000));
    // Free when picked and nobody listens on it, so the connection itself fails and the row ends
    // in the send error rather than the read error of the two body rows.
    const uint16_t closedPort = testing_support::PickFreePort();
    // Too long a host name is refused while the URL is taken apart, before any connection,
    // although the port given with it is a live one.
    const std::string longHost(256, 'h');
    struct Case {
        const char* name;
        const char* host;
        uint16_t port;
        const char* path;
        int code;
        const char* logged;  // start of the failure's log line
    } cases[] = {
        {"server gone", kHost, closedPort, "/x", kResultSend,
         "Http get error 28: HttpSendRequest() failed: "},
        {"cut-off body", kHost, server.port(), "/cut", kResultRead,
         "Http get error 30: InternetReadFile() failed: "},
        {"stalled body", kHost, server.port(), "/stall", kResultRead,
         "Http get error 30: InternetReadFile() failed: "},
        {"host too long", longHost.c_str(), server.port(), "/x", kResultCrackUrl,
         "Http get error 24: InternetCrackURL() failed: "},
    };
    for (const Case& c : cases) {
        std::vector<char> buffer(10000);
        EXPECT_EQ(c.code,
                  driver().GetToMemory(buffer.data(), buffer.size(), c.host, c.port, c.path, 0))
            << c.name;
        bool found = false;
        for (const std::string& line : LogLines()) {
            found = found || line.rfind(c.logged, 0) == 0;
        }
        EXPECT_TRUE(found) << c.name;
    }
}

TEST_F(DownloadTest, SchemeOtherThanHttpFailsBeforeConnecting) {
    FaultServer server;
    // Built by hand and given to HttpGet directly, because the fixture's helpers take host, port
    // and path and leave no place for a scheme.
    const std::string url = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/x";
    std::string body;
    HttpGet job(*DriverOf(patcher_));
    job.SetProgramPath("Crownfall");
    // Starting succeeds even with this URL. The refusal comes from the running job, which is why
    // the test waits for the state to leave idle and calls Finish before it reads the error.
    ASSERT_EQ(0, job.StartToMemory(&body, 16, url.c_str(), nullptr, nullptr, 0));
    while (job.GetState() == kHttpGetIdle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    job.Finish();
    EXPECT_EQ(kHttpGetFailed, job.GetState());
    EXPECT_EQ(kResultScheme, job.GetLastErrorCode());
    // The program name in the text is the one given to SetProgramPath above.
    EXPECT_STREQ("Usage:  Crownfall HTTP-URL Local-File\n", job.GetLastErrorText());
    EXPECT_EQ(0u, server.RequestCount());
}

// --- File downloads --------------------------------------------------------------------------

TEST_F(DownloadTest, FileDownloadsReplaceTheFinalFile) {
    testing_support::NginxServer nginx;
    const std::string content = PatternBody(100000);
    WriteFile(nginx.file("data/f.bin.gz"), Gzip(content));
    WriteFile(nginx.file("data/plain.bin"), content);
    struct Case {
        const char* path;
        int compressed;
        bool useTemporary;
    } cases[] = {{"/data/f.bin.gz", 1, true},
                 {"/data/plain.bin", 1, true},
                 {"/data/plain.bin", 0, true},
                 {"/data/f.bin.gz", 1, false},
                 {"/data/plain.bin", 0, false}};
    for (const Case& c : cases) {
        const std::string local = dir_ / "f.bin";
        WriteFile(local, "old bytes");
        // The old file is read-only as well as present, so replacing it has to work in spite of
        // that, both with the temporary file and without it.
        ASSERT_TRUE(platform::SetFileReadOnly(local.c_str()));
        ASSERT_EQ(kResultOk, GetToFile(nginx.port(), c.path, local, c.compressed, c.useTemporary))
            << c.path << " temporary " << c.useTemporary;
        EXPECT_EQ(content, ReadFile(local)) << c.path << " temporary " << c.useTemporary;
        EXPECT_TRUE(Leftovers().empty());
        // Asked for separately by its exact name: the compressed body must not stay next to the
        // final file.
        EXPECT_FALSE(testing_support::Exists(local + ".gz"));
    }
}

// '#' and '?' are part of a file's name, not a fragment or a query: the whole name is asked for.
// An escape the manifest already wrote is sent as written.
TEST_F(DownloadTest, RemotePathsWithHashOrQuestionMarkAskForTheWholeName) {
    testing_support::NginxServer nginx;
    WriteFile(nginx.file("data/a#b?c.bin"), "whole name");
    // A decoy: if the name were cut at the '#', the request would still succeed, but with this
    // content.
    WriteFile(nginx.file("data/a"), "cut at the #");
    WriteFile(nginx.file("data/x#y.bin"), "escaped by the publisher");
    const struct {
        const char* path;
        const char* content;
        const char* requested;
    } cases[] = {{"/data/a#b?c.bin", "whole name", "GET /data/a%23b%3Fc.bin "},
                 {"data\\x%23y.bin", "escaped by the publisher", "GET /data/x%23y.bin "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string local = dir_ / "f.bin";
        // The access log grows over both rows. Searching from its former length finds only the
        // request of the current row.
        const size_t logged = nginx.AccessLog().size();
        ASSERT_EQ(0, GetToFile(nginx.port(), c.path, local, 0, true, false,
                               static_cast<int>(std::strlen(c.content)),
                               static_cast<int>(std::strlen(c.content))));
        EXPECT_EQ(c.content, ReadFile(local));
        // In the first row '#' becomes %23 and '?' becomes %3F. In the second the %23 stays as it
        // is; escaping it once more would send %2523 and miss the file.
        EXPECT_NE(std::string::npos, nginx.AccessLog().find(c.requested, logged))
            << nginx.AccessLog().substr(logged);
    }
}

TEST_F(DownloadTest, FileDownloadNarratesItsSteps) {
    testing_support::NginxServer nginx;
    const std::string content = PatternBody(50000);
    WriteFile(nginx.file("f.bin.gz"), Gzip(content));
    const std::string local = dir_ / "f.bin";
    ASSERT_EQ(kResultOk, GetToFile(nginx.port(), "/f.bin.gz", local, 1, true, true,
                                   static_cast<int>(Gzip(content).size()), 50000));

    // Compared as the complete log, so an added, missing or reordered line fails the test. The
    // byte count in it is that of the gzip data, not of the 50000 bytes that come out.
    const std::vector<std::string> expected = {
        "InternetOpen()...",
        "InternetCrackURL()...",
        "InternetConnect()...",
        "HttpOpenRequest()...",
        "HttpSendRequest()...",
        "Downloading to local file.",
        "Decompressing to local file.",
        "Begin InternetReadFile() [2]...",
        "End InternetReadFile() [2], " + std::to_string(Gzip(content).size()) +
            " bytes downloaded...",
        "File decompression complete.",
        "File installed.",
        "HttpDownload Completed.",
    };
    EXPECT_EQ(expected, LogLines());

    // The file's notifications in order: started, (decompressing and installing, when the poll
    // comes while they run,) finished, and the request's end.
    std::vector<std::string> files = patcher_.EventsStartingWith("file f.bin");
    // These two states are seen only if the poll happens to fall into them, so they are taken out
    // before the comparison to keep it independent of timing.
    for (const char* passing : {"file f.bin 1", "file f.bin 4"}) {
        files.erase(std::remove(files.begin(), files.end(), passing), files.end());
    }
    EXPECT_EQ((std::vector<std::string>{"file f.bin 0", "file f.bin 3", "file f.bin.gz 3"}), files);
    EXPECT_TRUE(patcher_.Saw("progress 1 100"));
    EXPECT_TRUE(patcher_.Saw("progress 2 100"));
    EXPECT_EQ(1u, driver().GetTransferEstimator()->GetCell(TransferEstimator::kRowFileCount,
                                                           TransferEstimator::kColumnDone));
    // The two counters measure different things: bytes received are counted compressed, bytes
    // decompressed as the final content.
    EXPECT_EQ(Gzip(content).size(), PatchDriverTestPeer(driver()).bytesDownloaded.load());
    EXPECT_EQ(50000u, PatchDriverTestPeer(driver()).bytesDecompressed.load());
}

TEST_F(DownloadTest, ProgressOfTheCurrentDownloadFollowsThePercentRule) {
    // The body pauses after its first part, so the poll sees that many bytes received.
    struct Case {
        int downloadSize;
        size_t firstPart;
        int percent;
    } cases[] = {{250, 250, 125}, {50, 25, 50}};
    // The size announced to the driver is the divisor, not the length of the body, which is twice
    // the first part. With 25 of 50 bytes the value is 50. With 250 of 250 it is 125 and not 100,
    // which fits whole-number division by a hundredth of the size: 250 / 100 gives 2, and 250 / 2
    // gives 125. Values above 100 are thus to be expected.
    for (const Case& c : cases) {
        FaultServer server;
        // The pause of 400 ms after the first part gives the poll time to report exactly that many
        // bytes.
        server.Set("/f.bin", Route::Drip(PatternBody(2 * c.firstPart), c.firstPart, 400));
        patcher_.ClearEvents();
        EXPECT_EQ(kResultOk, GetToFile(server.port(), "/f.bin", dir_ / "f.bin", 0, true, true,
                                       c.downloadSize, 1000));
        EXPECT_TRUE(patcher_.Saw("progress 1 " + std::to_string(c.percent))) << c.downloadSize;
    }
}

TEST_F(DownloadTest, ReportingDownloadThatFailsStopsTheRun) {
    FaultServer server;
    server.Set("/f.bin", Route::CutOff(PatternBody(5000), 1000));
    // A start value other than zero tells a counter that was left alone from one that was reset.
    PatchDriverTestPeer(driver()).bytesDownloaded.store(7);
    EXPECT_EQ(kResultRead,
              GetToFile(server.port(), "/f.bin", dir_ / "f.bin", 0, true, true, 5000, 5000));
    EXPECT_TRUE(patcher_.Saw("stop"));
    EXPECT_TRUE(patcher_.IsCancelled());
    // The body is cut on every attempt, so the download is retried before it gives up, yet the
    // player gets a single error for all attempts together.
    EXPECT_EQ(1u, patcher_.EventsStartingWith("error 30 Error downloading f.bin: ").size());
    EXPECT_EQ(7u,
              PatchDriverTestPeer(driver()).bytesDownloaded.load());  // a failed file adds nothing
}

TEST_F(DownloadTest, RequestWithoutSizesReportsOnlyItsFailure) {
    FaultServer server;
    // Both sizes are zero, so there is nothing to measure progress against, and neither progress
    // nor an estimate is reported. The path has no route, which the server answers with 404. The
    // error names the local file c.txt, not the remote missing.txt.
    EXPECT_EQ(kResultRead,
              GetToFile(server.port(), "/missing.txt", dir_ / "c.txt", 0, false, true, 0, 0));
    EXPECT_TRUE(patcher_.EventsStartingWith("progress").empty());
    EXPECT_TRUE(patcher_.EventsStartingWith("estimate").empty());
    EXPECT_TRUE(patcher_.Saw("file (none) 0"));
    EXPECT_EQ((std::vector<std::string>{
                  "error 30 Error downloading c.txt: The server answered with HTTP status 404\n"}),
              patcher_.EventsStartingWith("error"));
}

TEST_F(DownloadTest, CancelWaitsForTheFirstHundredBytes) {
    struct Case {
        size_t bodySize;
        size_t bytesPerStep;
        int result;
    } cases[] = {{100, 20, kResultOk}, {2000, 50, kResultCancelled}};
    // The cancel comes after 250 ms. The small body has sent about 40 of its 100 bytes by then and
    // never gets beyond the first hundred, so it completes. The large one, at 50 bytes every 150
    // ms, passes the hundred shortly afterwards and is cancelled long before its 2000 bytes are
    // through.
    for (const Case& c : cases) {
        FaultServer server;
        const std::string content = PatternBody(c.bodySize);
        server.Set("/f.bin", Route::Drip(content, c.bytesPerStep, 150));
        const std::string local = dir_ / "f.bin";
        WriteFile(local, "old bytes");
        // The previous row's thread has set this flag, and the driver is the same, so it must be
        // cleared before the next download.
        PatchDriverTestPeer(driver()).abort.store(false);
        std::thread canceller([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            PatchDriverTestPeer(driver()).abort.store(true);
        });
        EXPECT_EQ(c.result, GetToFile(server.port(), "/f.bin", local, 0)) << c.bodySize;
        // Joined before the row ends, so that a late store cannot cancel the next row's download.
        canceller.join();
        EXPECT_EQ(c.result == 0 ? content : "old bytes", ReadFile(local)) << c.bodySize;
        EXPECT_TRUE(Leftovers().empty());
        // A cancelled file counts for nothing, even though some of its bytes had arrived.
        EXPECT_EQ(c.result == 0 ? c.bodySize : 0u,
                  PatchDriverTestPeer(driver()).bytesDownloaded.load());
        // The counter adds up over the driver's life, so it goes back to zero for the next row's
        // comparison.
        PatchDriverTestPeer(driver()).bytesDownloaded.store(0);
    }
}

TEST_F(DownloadTest, WriteFailureTellsHowMuchDiskSpaceIsMissing) {
    FaultServer server;
    server.Set("/f.bin.gz", Route::Ok(Gzip(PatternBody(20000))));
    const std::string local = dir_ / "f.bin";
    // The fault is tied to the work file's name, the final name with ".new" added, so other files
    // such as the log can still be written.
    platform::fault::ArmDiskFull(local + ".new", 100);
    platform::fault::SetFreeDiskSpace(3000000);
    EXPECT_EQ(kResultWrite,
              GetToFile(server.port(), "/f.bin.gz", local, 1, true, false, 600000, 400000));
    // The event carries exact bytes and the text whole megabytes of a million bytes: 3000000
    // available is 3 MB, 6000000 needed is 6 MB, and the difference of 3 MB is what the player is
    // asked to free.
    EXPECT_EQ((std::vector<std::string>{
                  "disk 3000000 6000000 Not enough free disk space.  Space available is 3 MB, "
                  "space needed is 6 MB.  Please free up 3 MB and reattempt download.\n"}),
              patcher_.EventsStartingWith("disk"));
    // Not reporting: no error and the run goes on.
    EXPECT_TRUE(patcher_.EventsStartingWith("error").empty());
    EXPECT_FALSE(patcher_.IsCancelled());
}

TEST_F(DownloadTest, WorkFileThatCannotBeCreatedNamesDeepPaths) {
    FaultServer server;
    server.Set("/f.gz", Route::Ok(Gzip("x")));
    // Two name parts of 120 characters make a path of more than 240 characters even before the
    // directory in front of it is counted.
    const std::string deep = dir_ / (std::string(120, 'd') + "/" + std::string(120, 'e') + ".bin");
    const std::string shallow = dir_ / "f.bin";
    struct Case {
        std::string local;
        int code;
        const char* text;
    } cases[] = {{deep, kResultWrite, "Can't open %s, possible directory path too deep\n"},
                 {shallow, kResultOutput,
                  "Can't open output file %s.  The file may currently be in use or set to "
                  "Read-Only. Please make sure any related applications are not running and "
                  "click Download to retry.\n"}};
    for (const Case& c : cases) {
        // The same fault hits both rows, so the differing codes and texts come from the length of
        // the path alone.
        platform::fault::Arm(platform::fault::Operation::OpenWrite, c.local + ".new", -1);
        // A reporting failure cancels the run, so the second row would otherwise end before it
        // tried anything.
        patcher_.SetCancelled(false);
        EXPECT_EQ(c.code, GetToFile(server.port(), "/f.gz", c.local, 1, true, true)) << c.local;
        char text[1024];
        // The table's text serves as the format string, so each entry needs exactly one %s, which
        // takes the full local path.
        std::snprintf(text, sizeof text, c.text, c.local.c_str());
        const std::string name = c.local.substr(c.local.rfind('/') + 1);
        // The event's prefix names the file without its directory, while the message inside gives
        // the full path. The message ends in a line break of its own and another one follows it.
        EXPECT_EQ((std::vector<std::string>{"error " + std::to_string(c.code) +
                                            " Error downloading " + name + ": " + text + "\n"}),
                  patcher_.EventsStartingWith("error"));
        patcher_.ClearEvents();
    }
}

// zlib's verdict on a bad body reaches the patch log, never the process's standard streams.
TEST_F(DownloadTest, BadGzipIsToldInTheLogOnly) {
    std::string corrupt = Gzip(PatternBody(50000));
    // A gzip file ends in four bytes of CRC-32 and four bytes of length, so the sixth byte from
    // the end lies in the CRC. The compressed data stays intact and inflates to the end; only the
    // closing check can notice the change.
    corrupt[corrupt.size() - 6] ^= 0x40;  // the trailer's CRC-32
    FaultServer server;
    server.Set("/f.bin.gz", Route::Ok(corrupt));
    // Capturing begins before the download and ends before the log is searched, so it covers what
    // the transfer itself prints.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(kResultGzip, GetToFile(server.port(), "/f.bin.gz", dir_ / "f.bin", 1));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    bool told = false;
    for (const std::string& line : LogLines()) {
        told = told || line.find("crc or length mismatch") != std::string::npos;
    }
    EXPECT_TRUE(told);
}

// --- Retries ------------------------------------------------------------------------------------

// A body cut short twice: the third attempt, after two growing waits, completes the file.
TEST_F(DownloadTest, PassingFailuresAreRetriedAfterGrowingWaits) {
    Downloader::SetRetryPolicy({.retries = 4, .firstDelayMillis = 100});
    const std::string content = PatternBody(40000);
    // Shared through a pointer because the callback is copied into the route: all copies must
    // count the same attempts.
    auto attempts = std::make_shared<std::atomic<int>>(0);
    Route route;
    route.mode = Route::Mode::Generated;
    // The full length is announced even when only half is sent. That is how the client can tell
    // that a body of 20000 out of 40000 bytes was cut short.
    route.contentLength = static_cast<int64_t>(content.size());
    route.generate = [content, attempts, cut = false](uint64_t sent, std::string* piece) mutable {
        // sent is zero at the start of an answer, so the choice to cut is made once per request.
        // Attempts 0 and 1 are cut, attempt 2 is whole, which makes three requests and two logged
        // retries.
        if (sent == 0) {
            cut = attempts->fetch_add(1) < 2;
        }
        *piece = cut ? content.substr(0, content.size() / 2) : content;
        return false;
    };
    FaultServer server;
    server.Set("/f.bin", route);
    const std::string local = dir_ / "f.bin";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kResultOk, GetToFile(server.port(), "/f.bin", local, 0));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(content, ReadFile(local));
    EXPECT_EQ(3u, server.RequestCount());
    EXPECT_EQ(2u, LoggedRetries());
    // 100 ms and 200 ms, each at least 75% of itself.
    EXPECT_GE(waited, std::chrono::milliseconds(225));
}

TEST_F(DownloadTest, RefusalsAreNotRetriedAndPassingFailuresOnlyBoundedly) {
    const struct {
        const char* name;
        Route route;
        size_t requests;
    } cases[] = {
        {"not found", Route::Status(404, "gone"), 1},
        {"forbidden", Route::Status(403, "no"), 1},
        {"server error", Route::Status(503, "busy"), 5},
        {"bad gzip", Route::Ok("\x1f\x8b\x08\x00garbage that is no deflate data"), 1},
    };
    // With four retries allowed, the 503 is asked for five times: the first attempt and four more.
    // The other rows stop after one request, since asking again would bring the same answer.
    for (const auto& c : cases) {
        FaultServer server;
        server.Set("/f.bin.gz", c.route);
        const std::string local = dir_ / "f.bin";
        WriteFile(local, "old bytes");
        patcher_.ClearEvents();
        // A reporting failure stops the run; each case starts a new one.
        PatchDriverTestPeer(driver()).abort.store(false);
        patcher_.SetCancelled(false);
        EXPECT_NE(kResultOk, GetToFile(server.port(), "/f.bin.gz", local, 1, true, true)) << c.name;
        EXPECT_EQ(c.requests, server.RequestCount()) << c.name;
        // One error for the whole download, also in the row that made five attempts.
        EXPECT_EQ(1u, patcher_.EventsStartingWith("error").size()) << c.name;
        EXPECT_EQ("old bytes", ReadFile(local)) << c.name;
    }
}

// A busy server's Retry-After sets the wait before the next request, within the bound and the
// quarter added for spread; the player is told how long it is. Other errors keep their backoff.
TEST_F(DownloadTest, BusyServersAreWaitedForAsTheirRetryAfterSays) {
    // Formats a moment relative to now as an HTTP-date, which is in GMT and has whole seconds. A
    // negative number gives a date already gone by.
    const auto dateIn = [](int seconds) {
        const time_t when = time(nullptr) + seconds;
        struct tm gmt = {};
        gmtime_r(&when, &gmt);
        char text[64];
        strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
        return std::string(text);
    };
    const struct {
        const char* name;
        int status;
        std::string retryAfter;  // an HTTP-date this many seconds from the answer when a number
        bool isDate;             // and isDate
        uint32_t longestMillis;
        uint32_t fewestMillis;  // of the logged wait
        uint32_t mostMillis;
        bool told;
    } cases[] = {
        {"seconds", 503, "1", false, 60000, 1000, 1250, true},
        {"too many requests", 429, "1", false, 60000, 1000, 1250, true},
        {"HTTP-date", 503, "2", true, 60000, 1000, 2500, true},
        {"date gone by", 503, "-60", true, 60000, 0, 50, true},
        {"huge, bounded", 503, "99999999999999999999999", false, 800, 600, 800, true},
        {"beyond the bound", 429, "86400", false, 800, 600, 800, true},
        {"unreadable", 503, "soon", false, 60000, 0, 50, false},
        {"not a busy answer", 502, "1", false, 60000, 0, 50, false},
    };
    // The row sets its own upper bound for the wait, so a Retry-After of a day can be tested
    // within a second.
    for (const auto& c : cases) {
        Downloader::SetRetryPolicy(
            {.retries = 4, .firstDelayMillis = 1, .longestWaitMillis = c.longestMillis});
        // Opening with "w" empties the log, so the retry line found below belongs to this row.
        ASSERT_TRUE(driver().OpenLogChannel(0, (dir_ / "patch.log").c_str(), "w"));
        patcher_.ClearEvents();
        auto answered = std::make_shared<std::atomic<int>>(0);
        Route route;
        // The first request is told to wait and later ones get the body. The date is made here,
        // when the answer goes out, so time spent on setting up does not shorten it.
        route.answer = [&c, &dateIn, answered](const std::string&) {
            if (answered->fetch_add(1) > 0) {
                return Route::Ok("the body");
            }
            Route busy = Route::Status(c.status, "busy");
            busy.headers = {
                {"Retry-After", c.isDate ? dateIn(std::stoi(c.retryAfter)) : c.retryAfter}};
            return busy;
        };
        FaultServer server;
        server.Set("/m.txt", route);
        char buffer[64] = {};
        EXPECT_EQ(kResultOk, GetToMemory(buffer, sizeof buffer, server.port(), "/m.txt", 0))
            << c.name;
        EXPECT_STREQ("the body", buffer) << c.name;
        EXPECT_EQ(2u, server.RequestCount()) << c.name;
        // Starts at the largest value, so a missing retry line fails the upper limit instead of
        // passing as no wait.
        uint32_t waited = UINT32_MAX;
        for (const std::string& line : LogLines()) {
            if (line.rfind("Retrying /m.txt in ", 0) == 0) {
                // "Retrying /m.txt in " has 19 characters, so the number starts at that position;
                // stoul stops at the first character that is no digit.
                waited = static_cast<uint32_t>(std::stoul(line.substr(19)));
            }
        }
        EXPECT_GE(waited, c.fewestMillis) << c.name;
        EXPECT_LE(waited, c.mostMillis) << c.name;
        const std::vector<std::string> notices =
            patcher_.EventsStartingWith("file the patch server is busy");
        EXPECT_EQ(c.told ? 1u : 0u, notices.size()) << c.name;
        // The EXPECT above does not end the test on failure, so the list is checked again before
        // front() is called on it.
        if (c.told && !notices.empty()) {
            // The notice is built from the wait found in the log, so the player must be told the
            // same time the client really waits.
            EXPECT_EQ("file " + ServerBusyText(waited) + " 7", notices.front()) << c.name;
        }
    }
}

TEST_F(DownloadTest, CancelEndsABackoffAtOnce) {
    // The first wait is 20 seconds, far above the 2 seconds allowed below, so the test passes only
    // if the cancel interrupts the wait.
    Downloader::SetRetryPolicy({.retries = 4, .firstDelayMillis = 20000});
    FaultServer server;
    server.Set("/f.bin", Route::Status(502, "bad gateway"));
    PatchDriverTestPeer(driver()).abort.store(false);
    std::thread canceller([this, &server] {
        // Waits until the server has seen the request, and then a little longer, so that the 502
        // has arrived and the client is in its backoff when the cancel comes.
        server.WaitForRequests(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        patcher_.SetCancelled(true);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kResultCancelled, GetToFile(server.port(), "/f.bin", dir_ / "f.bin", 0));
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Being cancelled during the wait, the download must not send another request on its way out.
    EXPECT_EQ(1u, server.RequestCount());
}

// --- Nothing lost ------------------------------------------------------------------------------

// Every failure of a file download leaves the final file with its old bytes or the whole new
// file, and no work file behind.
TEST_F(DownloadTest, FailedFileDownloadsNeverDamageTheFinalFile) {
    const std::string content = PatternBody(9 * 1024 * 1024 + 5000);  // more than one copy read
    const std::string gzip = Gzip(content);
    std::string corrupt = gzip;
    // Changes 64 bytes in the middle, each of them for certain, since XOR with a nonzero value
    // never gives the same byte back.
    for (size_t i = gzip.size() / 2; i < gzip.size() / 2 + 64; ++i) {
        corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
    }
    // Sent as a complete HTTP body, so the transfer itself succeeds. The missing end shows only
    // when inflating, which is why its code is kResultGzip and not the read error of the cut-off
    // body.
    const std::string truncated = gzip.substr(0, gzip.size() - 1000);
    const std::string local = dir_ / "f.bin";
    const std::string work = local + ".new";
    using platform::fault::Operation;
    enum Outcome { kOld, kNew };
    struct Case {
        const char* name;
        std::function<void(FaultServer&)> arrange;
        int code;
        Outcome final;
    } cases[] = {
        {"server gone", [](FaultServer& server) { server.Stop(); }, kResultSend, kOld},
        {"cut-off body",
         [&](FaultServer& server) { server.Set("/f.bin.gz", Route::CutOff(gzip, 20000)); },
         kResultRead, kOld},
        {"error status",
         [](FaultServer& server) { server.Set("/f.bin.gz", Route::Status(500, "oops")); },
         kResultRead, kOld},
        {"corrupt gzip", [&](FaultServer& server) { server.Set("/f.bin.gz", Route::Ok(corrupt)); },
         kResultGzip, kOld},
        {"truncated gzip",
         [&](FaultServer& server) { server.Set("/f.bin.gz", Route::Ok(truncated)); }, kResultGzip,
         kOld},
        {"disk full at the first piece",
         [&](FaultServer&) { platform::fault::ArmDiskFull(work, 1000); }, kResultWrite, kOld},
        {"work file cannot be created",
         [&](FaultServer&) { platform::fault::Arm(Operation::OpenWrite, work, -1); }, kResultOutput,
         kOld},
        {"disk full midway", [&](FaultServer&) { platform::fault::ArmDiskFull(work, 1000000); },
         kResultWrite, kOld},
        {"rename over the target refused",
         [&](FaultServer&) { platform::fault::Arm(Operation::Rename, local, -1); }, kResultOutput,
         kOld},
        {"target locked but deletable",
         [&](FaultServer&) { platform::fault::Arm(Operation::OpenWrite, local, -1); }, kResultOk,
         kNew},
        {"cancelled before the copy", [this](FaultServer&) { patcher_.SetCancelled(true); },
         kResultCancelled, kOld},

    };
    for (const Case& c : cases) {
        FaultServer server;
        // The sound file is the default. A row about a bad body replaces this route, and the rows
        // about disk faults leave it, so that nothing but the fault can make them fail.
        server.Set("/f.bin.gz", Route::Ok(gzip));
        WriteFile(local, "old bytes");
        platform::fault::Reset();
        patcher_.SetCancelled(false);
        patcher_.onProgress = nullptr;
        // Has to come after the resets above, which would otherwise undo the armed fault or the
        // cancel flag.
        c.arrange(server);
        EXPECT_EQ(c.code,
                  GetToFile(server.port(), "/f.bin.gz", local, 1, true, false,
                            static_cast<int>(gzip.size()), static_cast<int>(content.size())))
            << c.name;
        // Disarmed before the result is read, and before the next row, which writes its old file
        // ahead of its own reset.
        platform::fault::Reset();
        const std::string final = ReadFile(local);
        // Compared inside EXPECT_TRUE, so a mismatch prints the size instead of nine megabytes of
        // content.
        EXPECT_TRUE(final == (c.final == kOld ? "old bytes" : content))
            << c.name << ": final file of " << final.size() << " bytes";
        // What is streamed is evaluated only when the check fails, so front() is never called on
        // an empty list.
        EXPECT_TRUE(Leftovers().empty()) << c.name << ": " << Leftovers().front();
    }
}

// The same for a file the server stores plain: the body goes straight into the work file.
TEST_F(DownloadTest, FailedPlainFileDownloadsNeverDamageTheFinalFile) {
    const std::string content = PatternBody(9 * 1024 * 1024 + 5000);
    const std::string local = dir_ / "f.bin";
    using platform::fault::Operation;
    // Without compression there is no inflating step, so no row ends in kResultGzip. A full disk
    // now strikes while the body is still arriving, and it must be reported as a write error and
    // not as a failed read.
    struct Case {
        const char* name;
        std::function<void(FaultServer&)> arrange;
        int code;
        bool replaced;
    } cases[] = {
        {"server gone", [](FaultServer& server) { server.Stop(); }, kResultSend, false},
        {"cut-off body",
         [&](FaultServer& server) { server.Set("/f.bin", Route::CutOff(content, 20000)); },
         kResultRead, false},
        {"error status", [](FaultServer& server) { server.Set("/f.bin", Route::Status(404, "")); },
         kResultRead, false},
        {"disk full while downloading",
         [&](FaultServer&) { platform::fault::ArmDiskFull(local + ".new", 100000); }, kResultWrite,
         false},
        {"target locked",
         [&](FaultServer&) { platform::fault::Arm(Operation::OpenWrite, local, -1); }, kResultOk,
         true},
        {"rename over the target refused",
         [&](FaultServer&) { platform::fault::Arm(Operation::Rename, local, -1); }, kResultOutput,
         false},
        {"cancelled before the copy", [this](FaultServer&) { patcher_.SetCancelled(true); },
         kResultCancelled, false},
    };
    for (const Case& c : cases) {
        FaultServer server;
        server.Set("/f.bin", Route::Ok(content));
        WriteFile(local, "old bytes");
        platform::fault::Reset();
        patcher_.SetCancelled(false);
        // Runs after the route, the old file and the resets are in place, so the row's change is
        // the last word before the download starts.
        c.arrange(server);
        const int size = static_cast<int>(content.size());
        // The file is sent as it is stored, so the download size and the final size are the same
        // number.
        EXPECT_EQ(c.code, GetToFile(server.port(), "/f.bin", local, 0, true, false, size, size))
            << c.name;
        platform::fault::Reset();
        EXPECT_TRUE(ReadFile(local) == (c.replaced ? content : "old bytes")) << c.name;
        EXPECT_TRUE(Leftovers().empty()) << c.name << ": " << Leftovers().front();
    }
}

}  // namespace
