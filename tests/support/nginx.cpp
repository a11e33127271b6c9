/*
 * Runs nginx as a child process: a launch writes a configuration for one port, spawns the program,
 * then polls until the pid file and the port both show that this child is serving. Only that
 * success sets pid_ and port_, from which the URLs and a later restart are made. The constructor
 * tries a new free port on each attempt, whereas Start keeps to the old one so that URLs already
 * handed out stay valid. The log readers poll files that nginx writes under dir_.
 */
#include "tests/support/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"

namespace testing_support {
namespace {

constexpr char kNginxProgram[] = "/usr/sbin/nginx";
constexpr int kLaunchAttempts = 8;
constexpr auto kStartTimeout = std::chrono::seconds(10);

sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

// The socket is closed before returning, so nothing reserves the port and another process can take
// it before the caller's server binds. Returns 0 when the socket cannot be made, bound or queried.
uint16_t PickFreePort() {
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return 0;
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(socket);
    return port;
}

// Connects and closes again without sending a request.
bool PortAccepts(uint16_t port) {
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return false;
    sockaddr_in address = LoopbackAddress(port);
    bool accepted = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(socket);
    return accepted;
}

NginxServer::NginxServer(std::string root) : root_(std::move(root)) {
    if (root_.empty()) {
        root_ = dir_ / "www";
        std::filesystem::create_directories(root_);
    }
    // nginx makes the last directory of each temp path itself but not the parent, so temp must
    // exist before the first launch.
    std::filesystem::create_directories(dir_ / "temp");
    // A picked port can be lost before nginx binds it, hence a new pick each time.
    for (int attempt = 0; attempt < kLaunchAttempts; ++attempt) {
        if (Launch(PickFreePort()))
            return;
    }
    throw std::runtime_error("nginx did not start; see " + (dir_ / "nginx.out"));
}

NginxServer::~NginxServer() {
    Stop();
}

// port_ is kept, for Start to reuse; clearing pid_ is what makes Start launch again instead of
// returning at once.
void NginxServer::Stop() {
    StopChild(pid_);
    pid_ = -1;
}

bool NginxServer::Start() {
    if (IsRunning())
        return true;
    // The old port may be taken for a moment by a connection of another test; keep trying it.
    for (int attempt = 0; attempt < kLaunchAttempts; ++attempt) {
        if (Launch(port_))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string NginxServer::url(std::string_view path) const {
    std::string result = "http://127.0.0.1:" + std::to_string(port_);
    // empty() is tested first because front() on an empty view is undefined; an empty path gives
    // the root URL.
    if (path.empty() || path.front() != '/')
        result += '/';
    result += path;
    return result;
}

std::string NginxServer::AccessLog() const {
    // nginx logs a request just after its answer went out, so a client that has its answer may
    // look before the line is there: the log is read until it holds still.
    std::string log = ReadFile(dir_ / "access.log");
    // Ends after 20 rounds, about 600 ms, even if the log is still growing, with the latest text
    // read.
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::string again = ReadFile(dir_ / "access.log");
        if (again == log)
            break;
        log = std::move(again);
    }
    return log;
}

// Reads the whole file afresh each round. With requests at 0 the first read is returned at once;
// after 100 rounds the lines found so far are returned, so a caller must check the count itself.
std::vector<std::string> NginxServer::ConnectionLog(size_t requests) const {
    std::vector<std::string> lines;
    for (int attempt = 0; attempt < 100; ++attempt) {
        lines.clear();
        std::istringstream log(ReadFile(dir_ / "connections.log"));
        for (std::string line; std::getline(log, line);)
            lines.push_back(line);
        if (lines.size() >= requests)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
}

void NginxServer::WriteConfig(uint16_t port) const {
    const std::string& dir = dir_.path();
    std::string config;
    // Workers run as the configured user; as root they would drop to nobody, who cannot read
    // the tests' 0700 temporary directories.
    if (::geteuid() == 0)
        config += "user root;\n";
    // With daemon off the spawned process stays the master, so its pid is the one written to
    // nginx.pid. The paths go in unquoted, so dir and root_ must hold no spaces or semicolons.
    config +=
        "daemon off;\n"
        "worker_processes 1;\n"
        "pid " +
        dir +
        "/nginx.pid;\n"
        "error_log " +
        dir +
        "/error.log info;\n"
        "events { worker_connections 256; }\n"
        "http {\n"
        "  log_format plain '$request_method $request_uri $status $bytes_sent';\n"
        "  access_log " +
        dir +
        "/access.log plain;\n"
        "  log_format connections '$connection $request_uri';\n"
        "  access_log " +
        dir +
        "/connections.log connections;\n"
        "  client_body_temp_path " +
        dir +
        "/temp/body;\n"
        "  proxy_temp_path " +
        dir +
        "/temp/proxy;\n"
        "  fastcgi_temp_path " +
        dir +
        "/temp/fastcgi;\n"
        "  uwsgi_temp_path " +
        dir +
        "/temp/uwsgi;\n"
        "  scgi_temp_path " +
        dir +
        "/temp/scgi;\n"
        "  types { }\n"
        "  default_type application/octet-stream;\n"
        "  gzip off;\n"
        "  sendfile on;\n"
        "  keepalive_timeout 30;\n"
        "  server {\n"
        "    listen 127.0.0.1:" +
        std::to_string(port) +
        ";\n"
        "    root " +
        root_ +
        ";\n"
        "    location / { }\n"
        "  }\n"
        "}\n";
    WriteFile(dir_ / "nginx.conf", config);
}

bool NginxServer::Launch(uint16_t port) {
    if (port == 0)
        return false;
    WriteConfig(port);
    // A pid file left by an earlier run must not be mistaken for this child's.
    std::filesystem::remove(dir_ / "nginx.pid");
    pid_t pid = SpawnChild(
        {kNginxProgram, "-p", dir_.path(), "-e", dir_ / "error.log", "-c", dir_ / "nginx.conf"},
        dir_ / "nginx.out");
    if (pid < 0)
        return false;
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // nginx exits at once when it cannot bind the port.
        if (!ChildRunning(pid))
            return false;
        // The pid file is written once the port is bound, so an answer on the port is ours.
        if (ReadFile(dir_ / "nginx.pid") == std::to_string(pid) + "\n" && PortAccepts(port)) {
            pid_ = pid;
            port_ = port;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // pid_ never took this child, so the destructor would not stop it.
    StopChild(pid);
    return false;
}

}  // namespace testing_support
