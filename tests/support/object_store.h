// A real distributed object store on 127.0.0.1 for integration tests: an all-in-one OpenStack
// Swift (proxy, account, container and object servers, one replica on one device in a TempDir of
// the fixture's own) with the memcached its token authentication needs. One container is made
// and opened for anonymous reads, as a release bucket behind a CDN would be; uploads go through
// rclone with the account's credentials. Every server is a child of the test, stopped and reaped
// with the fixture. Use from one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testing_support {

class ObjectStore {
  public:
    // Starts every server on free ports and makes the public container; throws when the store
    // does not come up.
    explicit ObjectStore(std::string container = "crownfall");
    ~ObjectStore();
    ObjectStore(const ObjectStore&) = delete;
    ObjectStore& operator=(const ObjectStore&) = delete;

    // True where the programs the store needs are installed.
    static bool Available();

    // The proxy, the store's one HTTP endpoint.
    uint16_t port() const { return proxyPort_; }
    // The path of an object of the container below the endpoint: "/v1/AUTH_test/<container>/...".
    std::string ObjectPath(std::string_view object) const;
    // rclone's name for the container (an on-the-fly remote, no configuration file):
    // ":swift,auth=...,user=...,key=...:<container>".
    std::string RcloneRemote() const;
    // The requests the proxy has answered so far, oldest first, one "<METHOD> <path> <status>" per
    // line (the store's own authentication requests left out). Read until it holds still, since
    // the proxy logs a request after its answer.
    std::vector<std::string> RequestLog() const;

  private:
    bool BuildRings();
    void WriteConfigs() const;
    bool StartServers();
    bool WaitUntilServing();
    bool MakeContainerPublic() const;
    void StopServers();

    TempDir dir_;
    std::string container_;
    uint16_t proxyPort_ = 0;
    uint16_t accountPort_ = 0;
    uint16_t containerPort_ = 0;
    uint16_t objectPort_ = 0;
    uint16_t memcachedPort_ = 0;
    std::vector<pid_t> children_;
};

}  // namespace testing_support
