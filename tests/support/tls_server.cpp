/*
 * Issues certificates with the openssl program and runs one nginx process with a TLS port for each
 * of them. The constructor makes the directories, then the certificates, and launches last,
 * because the configuration names the certificate files. The table kIssued drives both halves: its
 * names become file names, and its kinds become the keys of the port map. A failed launch is
 * repeated with newly picked ports, and only a successful one stores the process id that the
 * destructor stops.
 */
#include "tests/support/tls_server.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/nginx.h"

namespace testing_support {
namespace {

constexpr char kNginxProgram[] = "/usr/sbin/nginx";
constexpr char kOpenSslProgram[] = "/usr/bin/openssl";
constexpr int kLaunchAttempts = 8;
constexpr auto kStartTimeout = std::chrono::seconds(10);

struct Issued {
    Certificate kind;
    // Base name of the .key, .csr, .ext and .pem files, and also the subject's common name.
    const char* name;
    const char* authority;  // "ca" or "rogue"
    const char* subjectAltName;
    const char* days;  // "-1": expired yesterday
};

constexpr Issued kIssued[] = {
    {Certificate::Good, "good", "ca", "DNS:localhost,IP:127.0.0.1", "2"},
    {Certificate::OtherName, "other", "ca", "DNS:patch.example.net", "2"},
    {Certificate::Expired, "expired", "ca", "DNS:localhost,IP:127.0.0.1", "-1"},
    {Certificate::Untrusted, "untrusted", "rogue", "DNS:localhost,IP:127.0.0.1", "2"},
};

// Runs the openssl program with arguments to its end (at most 30 s), its output appended to
// log. Whether it made what it should is checked by the caller on the files.
void OpenSsl(std::vector<std::string> arguments, const std::string& log) {
    arguments.insert(arguments.begin(), kOpenSslProgram);
    const pid_t pid = SpawnChild(arguments, log);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // When the spawn fails the loop is skipped, and the caller notices by the missing file.
    while (pid > 0 && ChildRunning(pid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            StopChild(pid);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

TlsServer::TlsServer() : root_(dir_ / "www") {
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(dir_ / "temp");
    MakeCertificates();
    authorityPem_ = ReadFile(dir_ / "ca.pem");
    // Another process can take a picked port before nginx binds it, so each attempt picks all its
    // ports anew.
    for (int attempt = 0; attempt < kLaunchAttempts; ++attempt) {
        if (Launch())
            return;
    }
    throw std::runtime_error("nginx with TLS did not start; see " + (dir_ / "nginx.out"));
}

TlsServer::~TlsServer() {
    StopChild(pid_);
}

void TlsServer::MakeCertificates() {
    const std::string log = dir_ / "openssl.out";
    const auto path = [this](const std::string& name) { return dir_ / name; };
    for (const char* authority : {"ca", "rogue"}) {
        // The -x509 option makes each authority sign itself, and -nodes leaves its key
        // unencrypted, so that nothing asks for a passphrase.
        OpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", path(std::string(authority) + ".key"), "-days", "2", "-subj",
                 std::string("/CN=Crownfall test ") + authority, "-out",
                 path(std::string(authority) + ".pem")},
                log);
    }
    for (const Issued& issued : kIssued) {
        const std::string name = issued.name;
        OpenSsl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 path(name + ".key"), "-subj", "/CN=" + name, "-out", path(name + ".csr")},
                log);
        // The names go into an extension file for the signing step, since openssl x509 does not by
        // default copy extensions from the request.
        WriteFile(path(name + ".ext"),
                  std::string("subjectAltName=") + issued.subjectAltName + "\n");
        const std::string authority = issued.authority;
        // The authority's key signs the request here; the days value of "-1" puts the end of
        // validity before the present.
        OpenSsl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path(authority + ".pem"),
                 "-CAkey", path(authority + ".key"), "-set_serial", "1", "-days", issued.days,
                 "-extfile", path(name + ".ext"), "-out", path(name + ".pem")},
                log);
        // The exit status of openssl is not looked at, so a missing or empty certificate is the
        // sign that a step failed.
        if (ReadFile(path(name + ".pem")).empty())
            throw std::runtime_error("openssl could not make a certificate; see " + log);
    }
}

bool TlsServer::Launch() {
    const std::string& dir = dir_.path();
    // Collected locally and moved to ports_ only on success, so a failed attempt leaves no ports
    // behind.
    std::map<Certificate, uint16_t> ports;
    std::string servers;
    for (const Issued& issued : kIssued) {
        const uint16_t port = PickFreePort();
        if (port == 0)
            return false;
        ports[issued.kind] = port;
        const std::string name = issued.name;
        servers += "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                   " ssl;\n    ssl_certificate " + dir + "/" + name +
                   ".pem;\n    ssl_certificate_key " + dir + "/" + name + ".key;\n    root " +
                   root_ + ";\n    location / { }\n  }\n";
    }
    std::string config;
    // As root the workers would drop to nobody, who cannot read the tests' 0700 directories.
    if (::geteuid() == 0)
        config += "user root;\n";
    // With the daemon mode off, the spawned process stays the nginx master, so its pid is the one
    // in nginx.pid and the one to stop.
    config += "daemon off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
              "/error.log info;\nevents { worker_connections 64; }\nhttp {\n  access_log " + dir +
              "/access.log;\n";
    // The default places for these are set when nginx is built and may not be writable for the
    // user running the tests.
    for (const char* temporary : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        config +=
            "  " + std::string(temporary) + "_temp_path " + dir + "/temp/" + temporary + ";\n";
    }
    // Files go out as they are stored: the empty types block gives them all one content type, and
    // gzip is off.
    config +=
        "  types { }\n  default_type application/octet-stream;\n  gzip off;\n" + servers + "}\n";
    WriteFile(dir_ / "nginx.conf", config);
    // An earlier attempt may have left its pid file, which must not be mistaken for this one's.
    std::filesystem::remove(dir_ / "nginx.pid");
    const pid_t pid =
        SpawnChild({kNginxProgram, "-p", dir, "-e", dir_ / "error.log", "-c", dir_ / "nginx.conf"},
                   dir_ / "nginx.out");
    if (pid < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // An early exit, for instance over a port already in use, ends the attempt at once instead
        // of using up the timeout.
        if (!ChildRunning(pid))
            return false;
        // An open port alone could belong to another program. The pid file must also hold this
        // child's number, for example "4321" and a newline, before the ports count.
        bool accepting = ReadFile(dir_ / "nginx.pid") == std::to_string(pid) + "\n";
        for (const auto& [kind, port] : ports) {
            accepting = accepting && PortAccepts(port);
        }
        if (accepting) {
            pid_ = pid;
            ports_ = std::move(ports);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The child still runs but was not ready in time; it is stopped so that the next attempt does
    // not leave it behind.
    StopChild(pid);
    return false;
}

}  // namespace testing_support
