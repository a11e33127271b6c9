// A real forward HTTP proxy (tinyproxy) on 127.0.0.1 for tests of the proxy connection type. It
// runs in the foreground as a child of the test, allows only 127.0.0.1, and logs into a TempDir
// of its own; the log tells which requests it forwarded. It stops with the thread that made
// the fixture. Use from one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testing_support {

class ForwardProxy {
  public:
    // Starts at once on a free port; throws when tinyproxy cannot be started.
    ForwardProxy();
    ~ForwardProxy();
    ForwardProxy(const ForwardProxy&) = delete;
    ForwardProxy& operator=(const ForwardProxy&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>", the form http_proxy takes.
    std::string url() const;

    // The request lines the proxy has received so far ("GET http://host:port/path HTTP/1.1"), in
    // order, read from its log.
    std::vector<std::string> ForwardedRequests() const;
    size_t ForwardedCount() const { return ForwardedRequests().size(); }

  private:
    bool Launch(uint16_t port);

    TempDir dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace testing_support
