/*
 * Sets up a one-device Swift cluster in dir_ and keeps its processes running for the life of the
 * object. The constructor fixes the order: ports are picked first because both the rings and the
 * configurations contain them, then the servers start, and the container is made only once every
 * port accepts connections. children_ ties the steps together: starting fills it, waiting watches
 * it for early exits, stopping empties it. Requests are later read back from the proxy's captured
 * output.
 */
#include "tests/support/object_store.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/nginx.h"

namespace testing_support {
namespace {

// These belong together: tempauth puts its prefix AUTH_ before the account part of the user, so
// test:tester works in AUTH_test. WriteConfigs spells the same user as user_test_tester.
constexpr char kAccount[] = "AUTH_test";
constexpr char kUser[] = "test:tester";
constexpr char kKey[] = "testing";
constexpr auto kStartTimeout = std::chrono::seconds(30);
// Ring partitions: 2^6 is plenty for one device and keeps the rings quick to build.
constexpr char kPartitionPower[] = "6";
constexpr char kRingBuilder[] = "/usr/bin/swift-ring-builder";

// kind names the pipeline, the section and the egg entry: "object" gives app:object-server using
// egg:swift#object. mount_check is off because the device is a plain directory, not a mounted
// disk. swift_dir is where the servers look for the rings, so it must be the directory BuildRings
// writes to. With workers at 0 the server forks no workers and serves from the very process that
// was spawned.
std::string ServerConfig(const std::string& kind, uint16_t port, const std::string& dir) {
    return "[DEFAULT]\n"
           "bind_ip = 127.0.0.1\n"
           "bind_port = " +
           std::to_string(port) +
           "\n"
           "devices = " +
           dir +
           "/devices\n"
           "mount_check = false\n"
           "swift_dir = " +
           dir +
           "\n"
           "workers = 0\n"
           "[pipeline:main]\n"
           "pipeline = " +
           kind +
           "-server\n"
           "[app:" +
           kind +
           "-server]\n"
           "use = egg:swift#" +
           kind + "\n";
}

}  // namespace

bool ObjectStore::Available() {
    for (const char* program : {"/usr/bin/swift-proxy-server", "/usr/bin/swift-object-server",
                                "/usr/bin/swift-ring-builder", "/usr/bin/memcached",
                                "/usr/bin/rclone", "/usr/bin/swift"}) {
        if (!std::filesystem::exists(program))
            return false;
    }
    return true;
}

ObjectStore::ObjectStore(std::string container) : container_(std::move(container)) {
    proxyPort_ = PickFreePort();
    accountPort_ = PickFreePort();
    containerPort_ = PickFreePort();
    objectPort_ = PickFreePort();
    memcachedPort_ = PickFreePort();
    // d1 is the device name in each ring, and devices is the parent directory in each server's
    // configuration; all three must match.
    std::filesystem::create_directories(dir_ / "devices/d1");
    if (!BuildRings())
        throw std::runtime_error("the store's rings cannot be built; see " + (dir_ / "rings.out"));
    WriteConfigs();
    // The order counts, since the container is made by a request through the running proxy.
    if (!StartServers() || !WaitUntilServing() || !MakeContainerPublic()) {
        // A constructor that throws gets no destructor call, so the children must be stopped here.
        StopServers();
        std::string logs;
        for (const char* name : {"proxy.out", "account.out", "container.out", "object.out"}) {
            const std::string text = ReadFile(dir_ / name);
            // Keeps the last 1500 characters: a 4000-character log is cut at 2500, a shorter one
            // is taken whole.
            logs += std::string("\n--- ") + name + "\n" +
                    text.substr(text.size() > 1500 ? text.size() - 1500 : 0);
        }
        throw std::runtime_error("the object store did not start:" + logs);
    }
}

ObjectStore::~ObjectStore() {
    StopServers();
}

// The name is inserted as it is, without percent-encoding: "a/b" in container "c" gives
// "/v1/AUTH_test/c/a/b".
std::string ObjectStore::ObjectPath(std::string_view object) const {
    std::string path = "/v1/" + std::string(kAccount) + "/" + container_;
    if (object.empty() || object.front() != '/')
        path += '/';
    path += object;
    return path;
}

std::string ObjectStore::RcloneRemote() const {
    // The quotes are needed because the URL and the user contain colons, which would otherwise end
    // the remote's name.
    return ":swift,auth='http://127.0.0.1:" + std::to_string(proxyPort_) + "/auth/v1.0',user='" +
           kUser + "',key='" + kKey + "':" + container_;
}

std::vector<std::string> ObjectStore::RequestLog() const {
    // Access lines read "proxy-server: <client> <remote> <date> <METHOD> <path> <protocol>
    // <status> ...".
    auto read = [this] {
        std::vector<std::string> lines;
        std::istringstream log(ReadFile(dir_ / "proxy.out"));
        for (std::string line; std::getline(log, line);) {
            std::istringstream fields(line);
            std::string server, client, remote, date, method, path, protocol, status;
            // A line with too few fields leaves the later strings empty, so the protocol test
            // below drops it.
            fields >> server >> client >> remote >> date >> method >> path >> protocol >> status;
            if (server != "proxy-server:" || protocol.rfind("HTTP/", 0) != 0 ||
                path.rfind("/auth/", 0) == 0)
                continue;
            lines.push_back(method + " " + path + " " + status);
        }
        return lines;
    };
    std::vector<std::string> lines = read();
    // Compares the filtered lines, not the raw text, so other server output does not prolong the
    // wait. It gives up after 20 rounds with the latest lines.
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::vector<std::string> again = read();
        if (again == lines)
            break;
        lines = std::move(again);
    }
    return lines;
}

bool ObjectStore::BuildRings() {
    const std::string out = dir_ / "rings.out";
    const std::pair<const char*, uint16_t> rings[] = {
        {"account", accountPort_}, {"container", containerPort_}, {"object", objectPort_}};
    for (const auto& [kind, port] : rings) {
        const std::string builder = dir_ / (std::string(kind) + ".builder");
        const std::string device = "r1z1-127.0.0.1:" + std::to_string(port) + "/d1";
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{kRingBuilder, builder, "create", kPartitionPower, "1", "1"},
              std::vector<std::string>{kRingBuilder, builder, "add", device, "1"},
              std::vector<std::string>{kRingBuilder, builder, "rebalance"}}) {
            if (RunChild(step, out) != 0)
                return false;
        }
    }
    return true;
}

// In the proxy's pipeline cache must come before tempauth, which takes its memcache client from
// the request that cache has passed on. The .admin group gives the user full rights in the
// account, needed to create the container and to upload.
void ObjectStore::WriteConfigs() const {
    WriteFile(dir_ / "account.conf", ServerConfig("account", accountPort_, dir_.path()));
    WriteFile(dir_ / "container.conf", ServerConfig("container", containerPort_, dir_.path()));
    WriteFile(dir_ / "object.conf", ServerConfig("object", objectPort_, dir_.path()));
    // Token authentication keeps its tokens in memcached; the account is made on first use.
    WriteFile(dir_ / "proxy.conf",
              "[DEFAULT]\n"
              "bind_ip = 127.0.0.1\n"
              "bind_port = " +
                  std::to_string(proxyPort_) +
                  "\n"
                  "swift_dir = " +
                  dir_.path() +
                  "\n"
                  "workers = 0\n"
                  "[pipeline:main]\n"
                  "pipeline = catch_errors proxy-logging cache tempauth proxy-logging "
                  "proxy-server\n"
                  "[app:proxy-server]\n"
                  "use = egg:swift#proxy\n"
                  "account_autocreate = true\n"
                  "[filter:tempauth]\n"
                  "use = egg:swift#tempauth\n"
                  "user_test_tester = " +
                  kKey +
                  " .admin\n"
                  "[filter:cache]\n"
                  "use = egg:swift#memcache\n"
                  "memcache_servers = 127.0.0.1:" +
                  std::to_string(memcachedPort_) +
                  "\n"
                  "[filter:catch_errors]\n"
                  "use = egg:swift#catch_errors\n"
                  "[filter:proxy-logging]\n"
                  "use = egg:swift#proxy_logging\n");
}

bool ObjectStore::StartServers() {
    // -v sends each server's log, the proxy's access lines among them, to its output.
    std::vector<std::string> memcached = {"/usr/bin/memcached",           "-l", "127.0.0.1", "-p",
                                          std::to_string(memcachedPort_), "-U", "0"};
    // memcached refuses to run as root unless told which user to stay.
    if (::geteuid() == 0) {
        memcached.push_back("-u");
        memcached.push_back("root");
    }
    const std::vector<std::vector<std::string>> commands = {
        memcached,
        {"/usr/bin/swift-account-server", dir_ / "account.conf", "-v"},
        {"/usr/bin/swift-container-server", dir_ / "container.conf", "-v"},
        {"/usr/bin/swift-object-server", dir_ / "object.conf", "-v"},
        {"/usr/bin/swift-proxy-server", dir_ / "proxy.conf", "-v"},
    };
    // Matched to commands by index, so both lists must keep the same order and length.
    const char* outputs[] = {"memcached.out", "account.out", "container.out", "object.out",
                             "proxy.out"};
    for (size_t i = 0; i < commands.size(); ++i) {
        const pid_t pid = SpawnChild(commands[i], dir_ / outputs[i]);
        // Children started before the failure stay in children_, where the constructor's
        // StopServers finds them.
        if (pid < 0)
            return false;
        children_.push_back(pid);
    }
    return true;
}

bool ObjectStore::WaitUntilServing() {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        bool all = true;
        for (uint16_t port :
             {memcachedPort_, accountPort_, containerPort_, objectPort_, proxyPort_})
            all = all && PortAccepts(port);
        if (all)
            return true;
        // A child that has exited will never open its port, so the wait ends here instead of
        // running to the deadline.
        for (pid_t pid : children_) {
            if (!ChildRunning(pid))
                return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The post command creates the container if it does not exist, and account_autocreate lets the
// account appear with it.
bool ObjectStore::MakeContainerPublic() const {
    // Anyone may read objects (".r:*"), as players read a release; listing stays private.
    return 0 == RunChild({"/usr/bin/swift", "-A",
                          "http://127.0.0.1:" + std::to_string(proxyPort_) + "/auth/v1.0", "-U",
                          kUser, "-K", kKey, "post", "-r", ".r:*", container_},
                         dir_ / "container.out");
}

void ObjectStore::StopServers() {
    // Goes backwards, so the proxy stops before the servers it calls, and memcached last.
    for (auto pid = children_.rbegin(); pid != children_.rend(); ++pid)
        StopChild(*pid);
    children_.clear();
}

}  // namespace testing_support
