// ServerChoice: the patch server and its mirrors for one run, tried in order. A request for any
// of them goes to the first one not left; a server that refused, timed out or answered 5xx is
// left for the rest of the run. Owned by the driver, borrowed by every Downloader of the run
// (the worker's and the download slots'), so it is thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

struct ServerAddress {
    std::string host;
    int port = 0;

    bool operator==(const ServerAddress&) const = default;
};

class ServerChoice {
  public:
    // The run's servers, the first one first; none or one: requests go where they are asked to.
    void Reset(std::vector<ServerAddress> servers);
    // Every server is taken back (a new run).
    void ForgiveAll();
    // Where a request for host:port goes: when it is one of the servers, the first one that has
    // not been left and is not in excluded; absent when host:port is not one of them (another
    // server the manifest names), or when every one is left or excluded.
    std::optional<ServerAddress> Choose(const char* host, int port,
                                        const std::vector<ServerAddress>& excluded) const;
    // server joins the end of the list unless it is on it; false when it was.
    bool Add(const ServerAddress& server);
    // No request goes to server for the rest of the run; false when it was left already.
    bool Leave(const ServerAddress& server);

  private:
    bool Lists(const char* host, int port) const REQUIRES(lock_);

    mutable platform::Mutex lock_;
    std::vector<ServerAddress> servers_ GUARDED_BY(lock_);
    std::vector<bool> left_ GUARDED_BY(lock_);
};
