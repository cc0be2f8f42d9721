#pragma once
// The routing table of a connection's remote forwards: the port the server listens on
// for a remote tunnel -> where this machine connects a forwarded connection to. Shared by
// the connection's tunnels, its session's handler for server-opened channels and its remote
// tunnels, from several threads: all of its state is behind its lock.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::tunnel {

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

    // Whether the session routes server-opened forwarded channels: `start_routing` is true
    // for the one caller that starts it, until `routing_ended`.
    bool start_routing() {
        std::lock_guard lock(mutex_);
        if (routing_) return false;
        routing_ = true;
        return true;
    }
    void routing_ended() {
        std::lock_guard lock(mutex_);
        routing_ = false;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, ForwardTarget> routes_;
    bool routing_ = false;
};

}  // namespace velmora::tunnel
