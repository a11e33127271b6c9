// The patch server and its mirrors: requests for the run's server go to the first one not left;
// one that refuses, answers 5xx or serves bytes that fail their check gives way to the next, a
// down one for the rest of the run; with every one down the file fails as it did with one.
// The second server is a real nginx; the first is the fault server.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "patcher/core/patcher.h"
#include "patcher/transfer/downloader.h"
#include "patcher/transfer/http_get.h"
#include "platform/file.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/recording_patcher.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::FaultServer;
using testing_support::PatternBody;
using testing_support::ReadFile;
using testing_support::Route;
using testing_support::WriteFile;

constexpr char kHost[] = "127.0.0.1";

uint32_t CrcOf(const std::string& bytes) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

class MirrorsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        HttpGet::SetDefaultTimeouts({2, 1});
        Downloader::SetRetryPolicy({.retries = 2, .firstDelayMillis = 1});
        for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
            unsetenv(name);
        }
        ASSERT_TRUE(platform::SetCurrentDirectory(dir_.path().c_str()));
        ASSERT_TRUE(driver().OpenLogChannel(0, (dir_ / "patch.log").c_str(), "w"));
    }
    void TearDown() override {
        HttpGet::SetDefaultTimeouts({});
        Downloader::SetRetryPolicy({});
    }

    PatchDriver& driver() { return *DriverOf(patcher_); }

    // The run's servers: first, then the mirror.
    void UseServers(uint16_t first, uint16_t mirror) {
        patcher_.SetMirrorServers({{kHost, mirror}});
        driver().SetServer(std::string(kHost), first);
    }

    // name with its size and CRC-32 as the manifest would give them, from the run's server.
    int Fetch(uint16_t port, const std::string& name, const std::string& content) {
        const std::string remote = "/" + name;
        const std::string local = dir_ / name;
        DownloadRequest request{.server = kHost,
                                .port = port,
                                .remotePath = remote.c_str(),
                                .localPath = local.c_str(),
                                .compressed = 0,
                                .downloadSize = static_cast<int>(content.size()),
                                .fileSize = static_cast<int>(content.size()),
                                .reporting = true,
                                .proof = {}};
        request.proof.size = static_cast<int64_t>(content.size());
        request.proof.crc = CrcOf(content);
        return driver().GetToFile(request);
    }

    size_t Logged(const std::string& part) const {
        size_t count = 0;
        std::istringstream log(ReadFile(dir_ / "patch.log"));
        for (std::string line; std::getline(log, line);) {
            count += line.find(part) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    testing_support::TempDir dir_;
    testing_support::RecordingPatcher patcher_{testing_support::Notation::Lines};
};

TEST_F(MirrorsTest, EachServerGivesWayToTheNextAsItFails) {
    const std::string a = PatternBody(30000);
    const std::string b = PatternBody(20000) + "b";
    const std::string manifest = "<HaldenPatcher/>";
    const struct {
        const char* name;
        Route first;  // what the first server answers to every request
        bool firstDown;
        bool mirrorDown;
        size_t firstRequests;  // for the manifest and both files
        bool fetched;
    } cases[] = {
        {"first server down", Route::Ok(manifest), true, false, 0, true},
        // Left after its first answer: nothing more is asked of it in this run.
        {"first server 5xx", Route::Status(502, "bad gateway"), false, false, 1, true},
        // Asked for each file, since it answers, but no wrong byte is installed.
        {"first server serves wrong bytes", Route::Ok(std::string(30000, 'x')), false, false, 3,
         true},
        // Still there, so left only once a file's retries are spent: 3 tries of a.bin.
        {"first server cuts every body", Route::CutOff(a, 100), false, false, 4, true},
        {"all down", Route::Status(503, "busy"), false, true, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::NginxServer mirror;
        WriteFile(mirror.file("m.xml"), manifest);
        WriteFile(mirror.file("a.bin"), a);
        WriteFile(mirror.file("b.bin"), b);
        FaultServer first;
        // Its manifest is right whenever it serves one: the files' check is what is shown.
        first.Set("/m.xml", c.first.status == 200 ? Route::Ok(manifest) : c.first);
        first.Set("/a.bin", c.first);
        first.Set("/b.bin", c.first);
        const uint16_t firstPort = first.port();
        if (c.firstDown) {
            first.Stop();  // the port now refuses
        }
        if (c.mirrorDown) {
            mirror.Stop();
        }
        UseServers(firstPort, mirror.port());
        PatchDriverTestPeer(driver()).abort.store(false);
        patcher_.SetCancelled(false);
        patcher_.ClearEvents();
        for (const char* name : {"a.bin", "b.bin"}) {
            WriteFile(dir_ / name, "old bytes");
        }

        char buffer[64] = {};
        const int memory =
            driver().GetToMemory(buffer, sizeof buffer, kHost, firstPort, "/m.xml", 0);
        if (c.fetched) {
            EXPECT_EQ(kResultOk, memory);
            EXPECT_EQ(manifest, std::string(buffer));
        } else {
            EXPECT_NE(kResultOk, memory);
        }
        const int result = Fetch(firstPort, "a.bin", a);
        if (c.fetched) {
            EXPECT_EQ(kResultOk, result);
            EXPECT_EQ(kResultOk, Fetch(firstPort, "b.bin", b));
            EXPECT_EQ(a, ReadFile(dir_ / "a.bin"));
            EXPECT_EQ(b, ReadFile(dir_ / "b.bin"));
            EXPECT_TRUE(patcher_.EventsStartingWith("error").empty());
        } else {
            // The same failure as with one server: reported once, the old file kept.
            EXPECT_NE(kResultOk, result);
            EXPECT_EQ(1u, patcher_.EventsStartingWith("error").size());
            EXPECT_EQ("old bytes", ReadFile(dir_ / "a.bin"));
        }
        EXPECT_EQ(c.firstRequests, first.RequestCount());
    }
    EXPECT_EQ(1u, Logged("is left for the rest of the run (no answer)"));
    EXPECT_EQ(2u, Logged("failed its check; it is fetched from another server"));
    EXPECT_EQ(1u, Logged("is left for the rest of the run (its retries are spent)"));
}

// The manifest names a mirror: its files come from there when the server cannot give them. A
// mirror of another scheme is skipped, not tried.
TEST_F(MirrorsTest, AManifestsMirrorServesWhatItsServerCannot) {
    const std::string content = PatternBody(5000);
    testing_support::NginxServer mirror;
    WriteFile(mirror.file("a.bin"), content);
    FaultServer server;
    server.Set("/manifest.xml",
               Route::Ok("<HaldenPatcher Version='2'><Product Name='Crownfall'>"
                         "<Mirror URL='ftp://127.0.0.1:21'/><Mirror URL='http://127.0.0.1:" +
                         std::to_string(mirror.port()) + "/'/><File Name='a.bin' TotalSize='" +
                         std::to_string(content.size()) + "' CRC='" +
                         std::to_string(static_cast<int32_t>(CrcOf(content))) +
                         "'/></Product></HaldenPatcher>"));
    server.Set("/a.bin", Route::Status(503, "busy"));
    testing_support::RecordingPatcher patcher(testing_support::Notation::Quiet);
    ASSERT_TRUE(DriverOf(patcher)->OpenLogChannel(0, (dir_ / "run.log").c_str(), "w"));
    ASSERT_TRUE(patcher.Initialize(kHost, server.port(), "/manifest.xml", kFlagWait));
    ASSERT_TRUE(patcher.NeedsPatch());
    ASSERT_TRUE(patcher.StartPatch(kFlagWait));
    EXPECT_TRUE(patcher.ErrorCodes().empty());
    EXPECT_EQ(content, ReadFile(dir_ / "a.bin"));
    EXPECT_EQ(1u, server.Requests().size() - 1);  // the manifest, then a.bin once
    const std::string log = ReadFile(dir_ / "run.log");
    EXPECT_NE(std::string::npos, log.find("The mirror \"ftp://127.0.0.1:21\" is not a server"));
    EXPECT_NE(std::string::npos, log.find("is left for the rest of the run (HTTP status 503)"));
}

}  // namespace
