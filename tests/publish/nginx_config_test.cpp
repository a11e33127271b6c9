// The shipped nginx configuration serves a release to the engine as it is stored: a fresh game
// directory installs from it and then scans as current.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "patcher/core/patcher.h"
#include "publish/publisher.h"
#include "tests/publish/release_fixture.h"
#include "tests/publish/shipped_nginx.h"
#include "tests/support/child_process.h"
#include "tests/support/nginx.h"
#include "tests/support/patch_driver_test_peer.h"
#include "tests/support/recording_patcher.h"

namespace {

using namespace publish_testing;

bool UpdateFrom(uint16_t port, const std::string& game) {
    testing_support::CurrentDirectory inGame(game);
    testing_support::RecordingPatcher patcher;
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
    options.from.clear();
    ASSERT_TRUE(publish::Publish(options, nullptr, nullptr, &error)) << error;
    ShippedNginx nginx(prefix.path());
    ASSERT_TRUE(testing_support::PortAccepts(nginx.port()));

    TempDir game;
    EXPECT_TRUE(UpdateFrom(nginx.port(), game.path()));
    EXPECT_EQ(testing_support::ReadTree(game.path()).at("data/big.pak"),
              releases.version(2).files.at("data/big.pak"));
    EXPECT_FALSE(UpdateFrom(nginx.port(), game.path()));
}

}  // namespace
