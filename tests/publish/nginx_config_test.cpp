// The shipped nginx configuration serves a release to the engine as it is stored: a fresh game
// directory installs from it and then scans as current.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "patcher/core/patch_driver.h"
#include "patcher/core/patcher.h"
#include "publish/publisher.h"
#include "tests/publish/release_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/nginx.h"
#include "tests/support/recording_patcher.h"

namespace {

using namespace publish_testing;

// nginx with publish/nginx.conf, changed only where a test must: a free port on 127.0.0.1, in
// the foreground, as the test's user.
class ShippedNginx {
  public:
    explicit ShippedNginx(const std::string& prefix) {
        std::ifstream in(std::string(CROWNFALL_SOURCE_DIR) + "/publish/nginx.conf");
        std::stringstream text;
        text << in.rdbuf();
        std::string config = text.str();
        port_ = testing_support::PickFreePort();
        const std::string listen = "listen 7060;";
        config.replace(config.find(listen), listen.size(),
                       "listen 127.0.0.1:" + std::to_string(port_) + ";");
        config = std::string("daemon off;\n") + (geteuid() == 0 ? "user root;\n" : "") + config;
        testing_support::WriteFile(prefix + "/nginx.conf", config);
        pid_ = testing_support::SpawnChild({"/usr/sbin/nginx", "-p", prefix, "-e",
                                            prefix + "/error.log", "-c", prefix + "/nginx.conf"},
                                           prefix + "/nginx.out");
        for (int i = 0; i < 1000 && !testing_support::PortAccepts(port_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~ShippedNginx() { testing_support::StopChild(pid_); }
    uint16_t port() const { return port_; }

  private:
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

bool UpdateFrom(uint16_t port, const std::string& game) {
    testing_support::CurrentDirectory inGame(game);
    testing_support::RecordingPatcher patcher;
    patcher.SetAutoScan(false);
    EXPECT_TRUE(patcher.Initialize("127.0.0.1", port, "/manifest.xml.gz", kFlagWait));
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
