/*
 * Starts tinyproxy on a free port and uses its log for two things: to learn that it is ready, and
 * to list the requests it has read. Each launch attempt writes a new configuration, and the port
 * and process are kept only once one succeeds.
 */
#include "tests/support/proxy.h"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/nginx.h"

namespace testing_support {
namespace {

constexpr char kProxyProgram[] = "/usr/bin/tinyproxy";
constexpr int kLaunchAttempts = 8;
constexpr auto kStartTimeout = std::chrono::seconds(10);
// How tinyproxy logs each request it reads from a client.
constexpr std::string_view kRequestMarker = "Request (file descriptor ";
constexpr std::string_view kReadyMarker = "Accepting connections.";

}  // namespace

ForwardProxy::ForwardProxy() {
    // Another process may take the port between PickFreePort and the proxy's bind, so each attempt
    // picks a new one.
    for (int attempt = 0; attempt < kLaunchAttempts; ++attempt) {
        if (Launch(PickFreePort()))
            return;
    }
    throw std::runtime_error("tinyproxy did not start; see " + (dir_ / "tinyproxy.log"));
}

ForwardProxy::~ForwardProxy() {
    StopChild(pid_);
}

std::string ForwardProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> ForwardProxy::ForwardedRequests() const {
    std::vector<std::string> requests;
    std::istringstream log(ReadFile(dir_ / "tinyproxy.log"));
    for (std::string line; std::getline(log, line);) {
        size_t marker = line.find(kRequestMarker);
        if (marker == std::string::npos)
            continue;
        // The search starts at the marker, so an earlier "): " in the line cannot match. What
        // follows its three characters is the request line.
        size_t colon = line.find("): ", marker);
        if (colon != std::string::npos)
            requests.push_back(line.substr(colon + 3));
    }
    return requests;
}

bool ForwardProxy::Launch(uint16_t port) {
    if (port == 0)
        return false;
    std::string config = "Port " + std::to_string(port) + "\n";
    config += "Listen 127.0.0.1\n";
    config += "Timeout 60\n";
    config += "MaxClients 64\n";
    config += "Allow 127.0.0.1\n";
    config += "LogLevel Info\n";
    config += "LogFile \"" + (dir_ / "tinyproxy.log") + "\"\n";
    config += "PidFile \"" + (dir_ / "tinyproxy.pid") + "\"\n";
    WriteFile(dir_ / "tinyproxy.conf", config);
    // A log left by an earlier attempt could hold the ready marker and make this one look started.
    std::filesystem::remove(dir_ / "tinyproxy.log");
    // With -d tinyproxy stays in the foreground, so this pid is the proxy itself and StopChild
    // reaches it.
    pid_t pid =
        SpawnChild({kProxyProgram, "-d", "-c", dir_ / "tinyproxy.conf"}, dir_ / "tinyproxy.out");
    if (pid < 0)
        return false;
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // A proxy that exits early ends the attempt at once instead of using up the ten seconds.
        if (!ChildRunning(pid))
            return false;
        // Logged once the port is bound, so an answer on the port is ours.
        if (ReadFile(dir_ / "tinyproxy.log").find(kReadyMarker) != std::string::npos) {
            pid_ = pid;
            port_ = port;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // pid_ is not set yet, and a constructor that throws runs no destructor, so the child has to
    // be stopped here.
    StopChild(pid);
    return false;
}

}  // namespace testing_support
