// A real nginx serving a directory on 127.0.0.1, for integration tests. The server runs in the
// foreground as a child of the test with a generated configuration; its pid file, logs and
// temporary paths live in a TempDir of its own. Files are served as they are stored: ".gz" files
// go out as plain application/octet-stream bodies without Content-Encoding. Use from one thread;
// the server stops with the thread that made the fixture.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testing_support {

class NginxServer {
  public:
    // Serves root (a host path); with an empty root, a fresh directory of the fixture's own
    // (see root()). Starts at once on a free port; throws when nginx cannot be started.
    explicit NginxServer(std::string root = "");
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // Stops the server (the port then refuses connections) and starts it again on the same
    // port, for "server gone mid-run" tests. Start answers false when it cannot come back.
    void Stop();
    bool Start();
    bool IsRunning() const { return pid_ > 0; }

    uint16_t port() const { return port_; }
    const std::string& root() const { return root_; }
    // "http://127.0.0.1:<port>" + path; a slash is put in front of a path without one.
    std::string url(std::string_view path) const;
    // root() + "/" + relative: where to write the files to serve.
    std::string file(std::string_view relative) const {
        return root_ + "/" + std::string(relative);
    }
    // The access log so far, one line per request: "<method> <uri> <status> <bytes sent>". Read
    // until it holds still for 30 ms, since nginx logs a request only after its answer.
    std::string AccessLog() const;
    // One line per request: "<connection serial> <uri>"; requests sent on one kept-alive
    // connection share its serial. Waits up to a second for at least `requests` lines, since
    // nginx logs a request only after its answer has gone out.
    std::vector<std::string> ConnectionLog(size_t requests = 0) const;

  private:
    bool Launch(uint16_t port);
    void WriteConfig(uint16_t port) const;

    TempDir dir_;
    std::string root_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// A port on 127.0.0.1 that was free a moment ago (the kernel's choice for port 0).
uint16_t PickFreePort();
// True when something accepts connections on 127.0.0.1:port.
bool PortAccepts(uint16_t port);

}  // namespace testing_support
