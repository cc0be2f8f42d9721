#pragma once
// The live SSH connections of the process. Every connection is one shared `Connection`
// in the `ConnectionTable` under its id; commands find it with `connection_by_id` and
// keep the record alive through their own handle after it has left the table. Whoever
// removes an entry from the table runs the connection's teardown, so it runs once.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <velmora/base/error.h>
#include <velmora/base/texts.h>
#include <velmora/ssh/attachments.h>

namespace velmora::ssh {

class Session;      // the connection's SSH session and its one I/O owner (session.h)
class Shell;        // the interactive shell: writer, resize, output pump (shell.h)
struct OutputFlow;  // flow-control counters of the shell output (output_flow.h)

// Who a connection talks to: the address, port and user the tab connected with, and the
// fingerprint of the host key the server proved itself with during the handshake. Two
// connections with equal identities reach the same server as the same user; anything
// bound to one server (a remotely edited file) checks it before it writes.
struct ServerIdentity {
    std::string address;
    std::uint16_t port = 0;
    std::string user;
    std::string host_key;  // "SHA256:…", as ssh-keygen -lf shows it
    bool operator==(const ServerIdentity&) const = default;
};

// "user@address:port" (an IPv6 address in brackets), the way a person recognises a server.
std::string server_text(const ServerIdentity& server);

// One live SSH connection; always held through shared handles. Dropping the last handle
// ends the session without an SSH disconnect message; the orderly end is close_connection.
struct Connection {
    std::uint32_t id = 0;
    std::shared_ptr<Session> session;  // ping, exec, channels, disconnect
    std::shared_ptr<Shell> shell;      // keystrokes and window changes
    std::shared_ptr<OutputFlow> flow;
    Attachments attached;   // what the libraries above keep on the connection (SFTP, tunnels)
    ServerIdentity server;  // who it reaches, fixed at registration
};

using ConnectionPtr = std::shared_ptr<Connection>;

inline constexpr const char* kConnectionGone = texts::kConnectionGone.c_str();

// Connection id -> connection, behind a lock held only for one lookup, insertion or removal.
class ConnectionTable {
public:
    // Takes the next connection id (1, 2, ...); ids are never reused within a run.
    std::uint32_t take_id() { return next_connection_id_.fetch_add(1); }

    // Enters the connection under `id`; an entry already there is replaced and released.
    void insert(std::uint32_t id, ConnectionPtr connection) {
        ConnectionPtr replaced;
        {
            std::lock_guard lock(mutex_);
            auto& slot = map_[id];
            replaced = std::move(slot);
            slot = std::move(connection);
        }
    }

    // Removes and returns the entry of `id`, or null when there is none.
    ConnectionPtr remove(std::uint32_t id) {
        std::lock_guard lock(mutex_);
        auto it = map_.find(id);
        if (it == map_.end()) return nullptr;
        auto connection = std::move(it->second);
        map_.erase(it);
        return connection;
    }

    // A new shared handle to the live connection `id`, or null.
    ConnectionPtr find(std::uint32_t id) const {
        std::lock_guard lock(mutex_);
        auto it = map_.find(id);
        return it == map_.end() ? nullptr : it->second;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return map_.size();
    }

private:
    std::atomic<std::uint32_t> next_connection_id_{1};
    mutable std::mutex mutex_;
    std::map<std::uint32_t, ConnectionPtr> map_;
};

using ConnectionTablePtr = std::shared_ptr<ConnectionTable>;

// The live connection `id`, or the failure "Die Verbindung besteht nicht mehr.".
inline ErrorOr<ConnectionPtr> connection_by_id(const ConnectionTable& table, std::uint32_t id) {
    if (auto connection = table.find(id)) return connection;
    return fail(kConnectionGone);
}

// Tab key -> id of the tab's latest connection. A disconnect leaves the entry in place,
// so it may name an id that is no longer in the connection table.
class TabConnections {
public:
    void set(std::uint32_t tab, std::uint32_t id) {
        std::lock_guard lock(mutex_);
        map_[tab] = id;
    }
    std::optional<std::uint32_t> get(std::uint32_t tab) const {
        std::lock_guard lock(mutex_);
        auto it = map_.find(tab);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    void erase(std::uint32_t tab) {
        std::lock_guard lock(mutex_);
        map_.erase(tab);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::uint32_t> map_;
};

using TabConnectionsPtr = std::shared_ptr<TabConnections>;

}  // namespace velmora::ssh
