#pragma once
// The routing table of a connection's remote forwards: the port the server listens on
// for a remote tunnel -> where this machine connects a forwarded connection to. Shared by
// the connection, its session's handler for server-opened channels and its remote tunnels.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::ssh {

struct ForwardTarget {
    std::string host;
    std::uint16_t port = 0;
};

class ForwardRoutes {
public:
    // Enters the route unless `remote_port` already has one; false when it had.
    bool try_insert(std::uint32_t remote_port, ForwardTarget target) {
        std::lock_guard lock(mutex_);
        return routes_.emplace(remote_port, std::move(target)).second;
    }
    void set(std::uint32_t remote_port, ForwardTarget target) {
        std::lock_guard lock(mutex_);
        routes_[remote_port] = std::move(target);
    }
    void erase(std::uint32_t remote_port) {
        std::lock_guard lock(mutex_);
        routes_.erase(remote_port);
    }
    std::optional<ForwardTarget> find(std::uint32_t remote_port) const {
        std::lock_guard lock(mutex_);
        auto it = routes_.find(remote_port);
        if (it == routes_.end()) return std::nullopt;
        return it->second;
    }

    // Set once the session's owner routes server-opened forwarded channels; touched only on
    // that owner thread.
    bool routing_started = false;

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, ForwardTarget> routes_;
};

}  // namespace velmora::ssh
