#pragma once
// The running tunnels of one connection. An entry is a TunnelHandle: destroying it
// releases the tunnel; stopping it ends the tunnel in an orderly way. The connection's
// teardown empties the table under its lock and stops the entries outside it
// (ConnectionTunnels).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <velmora/ssh/attachments.h>

#include "velmora/tunnel/forward_routes.h"

namespace velmora::tunnel {

class TunnelHandle {
public:
    // Releases the tunnel (its listener or its server-side forward).
    virtual ~TunnelHandle() = default;
    // Ends the tunnel; `done` runs once it has ended. Must not block: it may be called on
    // the session's owner thread.
    virtual void stop(std::function<void()> done) = 0;
};

class TunnelTable {
public:
    // Enters `handle` under `id`; an entry already there is replaced and released.
    void insert(std::uint32_t id, std::unique_ptr<TunnelHandle> handle) {
        std::unique_ptr<TunnelHandle> replaced;
        std::lock_guard lock(mutex_);
        auto& slot = map_[id];
        replaced = std::move(slot);
        slot = std::move(handle);
    }
    // Takes the entry of `id` out of the table, or null.
    std::unique_ptr<TunnelHandle> take(std::uint32_t id) {
        std::lock_guard lock(mutex_);
        auto it = map_.find(id);
        if (it == map_.end()) return nullptr;
        auto handle = std::move(it->second);
        map_.erase(it);
        return handle;
    }
    // Takes every entry out, in id order, leaving the table empty.
    std::vector<std::unique_ptr<TunnelHandle>> take_all() {
        std::lock_guard lock(mutex_);
        std::vector<std::unique_ptr<TunnelHandle>> all;
        for (auto& [id, handle] : map_) all.push_back(std::move(handle));
        map_.clear();
        return all;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return map_.size();
    }

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::unique_ptr<TunnelHandle>> map_;
};

// What the tunnels keep on a connection (ssh::Attachments): its running tunnels and the
// routes of its remote tunnels. Goes with the connection.
struct ConnectionTunnels final : ssh::Attachment {
    TunnelTable table;
    std::shared_ptr<ForwardRoutes> routes = std::make_shared<ForwardRoutes>();

    // Takes every tunnel out of the table and stops them one after the other, each released
    // once it has ended; then `done`.
    void stop(std::function<void()> done) override;
};

}  // namespace velmora::tunnel
