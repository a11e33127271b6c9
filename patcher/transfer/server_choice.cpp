/*
 * Keeps an ordered server list and a parallel vector of marks: entry i of left_ says whether entry
 * i of servers_ has been given up. Choose passes over marked entries, Leave sets a mark, and Reset
 * and ForgiveAll clear them. Each public method takes the one mutex itself, and none calls
 * another.
 */
#include "patcher/transfer/server_choice.h"

#include <algorithm>
#include <utility>

void ServerChoice::Reset(std::vector<ServerAddress> servers) {
    platform::MutexLock hold(lock_);
    servers_ = std::move(servers);
    left_.assign(servers_.size(), false);
}

void ServerChoice::ForgiveAll() {
    platform::MutexLock hold(lock_);
    left_.assign(servers_.size(), false);
}

bool ServerChoice::Lists(const char* host, int port) const {
    return host != nullptr &&
           std::any_of(servers_.begin(), servers_.end(), [&](const ServerAddress& server) {
               return server.host == host && server.port == port;
           });
}

std::optional<ServerAddress> ServerChoice::Choose(
    const char* host, int port, const std::vector<ServerAddress>& excluded) const {
    platform::MutexLock hold(lock_);
    // With fewer than two servers there is no alternative to offer, so the answer is absent
    // without a look at the marks.
    if (servers_.size() < 2 || !Lists(host, port)) {
        return std::nullopt;
    }
    for (size_t i = 0; i < servers_.size(); ++i) {
        if (!left_[i] &&
            std::find(excluded.begin(), excluded.end(), servers_[i]) == excluded.end()) {
            return servers_[i];
        }
    }
    return std::nullopt;
}

bool ServerChoice::Add(const ServerAddress& server) {
    platform::MutexLock hold(lock_);
    if (std::find(servers_.begin(), servers_.end(), server) != servers_.end()) {
        return false;
    }
    servers_.push_back(server);
    // Both vectors must grow together, or Choose would index past the end of left_.
    left_.push_back(false);
    return true;
}

bool ServerChoice::Leave(const ServerAddress& server) {
    platform::MutexLock hold(lock_);
    for (size_t i = 0; i < servers_.size(); ++i) {
        if (servers_[i] == server && !left_[i]) {
            left_[i] = true;
            return true;
        }
    }
    return false;
}
