// The shipped nginx configuration serves a release to the engine as it is stored: a fresh game
// directory installs from it and then scans as current; the manifest keeps its validators, so
// asking whether it changed is answered 304.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "patcher/core/patcher.h"
#include "platform/http.h"
#include "publish/publisher.h"
#include "tests/publish/release_fixture.h"
#include "tests/publish/shipped_nginx.h"
#include "tests/support/child_process.h"
#include "tests/support/nginx.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/recording_patcher.h"

namespace {

using namespace publish_testing;

// Runs one scan in the game directory, patches if the scan asks for it, and answers whether it
// did. A caller can thus tell an outdated directory from a current one.
bool UpdateFrom(uint16_t port, const std::string& game) {
    // The engine is not told the game's path and works in the current directory. Declared before
    // the patcher, this object also outlives it.
    testing_support::CurrentDirectory inGame(game);
    testing_support::RecordingPatcher patcher;
    // Without the automatic scan, the explicit one below is the one whose result is read.
    patcher.SetAutoScan(false);
    EXPECT_TRUE(patcher.Initialize("127.0.0.1", port, "/crownfall/manifest.xml.gz", kFlagWait));
    EXPECT_TRUE(patcher.StartScan(nullptr, kFlagWait));
    const bool needed = patcher.NeedsPatch();
    if (needed) {
        EXPECT_TRUE(patcher.StartPatch(kFlagWait));
    }
    EXPECT_EQ(patcher.EventsStartingWith("ReportError"), std::vector<std::string>{});
    return needed;
}

TEST(ShippedNginxConfiguration, ServesAReleaseTheEngineInstallsFrom) {
    Releases releases;
    TempDir prefix;
    std::string error;
    publish::PublishOptions options = releases.Options(prefix / "release");
    // With no older versions the release offers whole files, which is what an empty game directory
    // needs.
    options.from.clear();
    ASSERT_TRUE(publish::Publish(options, nullptr, nullptr, &error)) << error;
    ShippedNginx nginx(prefix.path());
    ASSERT_TRUE(testing_support::PortAccepts(nginx.port()));

    TempDir game;
    EXPECT_TRUE(UpdateFrom(nginx.port(), game.path()));
    EXPECT_EQ(testing_support::ReadTree(game.path()).at("data/big.pak"),
              releases.version(2).files.at("data/big.pak"));
    // The second run in the same directory must find nothing to do, which shows that the installed
    // files match the manifest.
    EXPECT_FALSE(UpdateFrom(nginx.port(), game.path()));

    using namespace platform::http;
    auto session = Session::Open("Crownfall", ProxyMode::Direct);
    Connection connection(*session, "127.0.0.1", nginx.port());
    ResponseHead whole;
    {
        // The first request ends with its block, before the second one uses the same connection;
        // its head is copied out for that.
        Request request(connection, "GET", "/crownfall/manifest.xml.gz", "HTTP/1.1", {});
        ASSERT_TRUE(request.Send());
        whole = request.Head();
    }
    ASSERT_EQ(200, whole.status);
    // A strong ETag starts with a quotation mark, a weak one with W/.
    EXPECT_EQ('"', whole.etag.front()) << "a strong ETag: " << whole.etag;
    EXPECT_FALSE(whole.lastModified.empty());
    Request again(connection, "GET", "/crownfall/manifest.xml.gz", "HTTP/1.1", {});
    // Sends back both validators just received. The manifest has not changed since, so the answer
    // has to be 304.
    ASSERT_TRUE(again.SetConditional(whole.etag, whole.lastModified));
    ASSERT_TRUE(again.Send());
    EXPECT_EQ(304, again.StatusCode());
}

}  // namespace
