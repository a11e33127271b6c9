// nginx with the shipped publish/nginx.conf, changed only where a test must: a free port on
// 127.0.0.1, in the foreground, as the test's user. It serves prefix + "/release". Header-only;
// use from one thread; the server stops with the object.
#pragma once

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"

namespace publish_testing {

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
    ShippedNginx(const ShippedNginx&) = delete;
    ShippedNginx& operator=(const ShippedNginx&) = delete;
    uint16_t port() const { return port_; }

  private:
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace publish_testing
