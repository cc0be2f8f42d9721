#pragma once
// Port tunnels of live SSH connections. A local tunnel listens on 127.0.0.1 and carries
// each accepted connection through a "direct-tcpip" channel; a remote tunnel asks the
// server to listen on its 127.0.0.1 and connects each forwarded connection to a local
// target before it confirms the channel. Listeners, relays and the routing of forwarded
// channels run on the owner thread of the connection's session (libssh is not
// thread-safe per session). Completion callbacks may run on that owner thread or on the
// calling thread; they must hand their result on without blocking.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <velmora/base/error.h>
#include <velmora/log/event_log.h>
#include <velmora/ssh/connection_table.h>
#include <velmora/tunnel/forward_routes.h>
#include <velmora/tunnel/tunnel_table.h>

namespace velmora::ssh {
class Session;
}

namespace velmora::tunnel {

// What the tunnel commands use of the application state.
struct TunnelContext {
    ssh::ConnectionTablePtr connections;
    log::EventLogPtr log;
    // The process-wide tunnel id counter (starts at 1, advanced with fetch_add).
    std::shared_ptr<std::atomic<std::uint32_t>> next_tunnel_id;
};

struct TunnelStarted {
    std::uint32_t tid = 0;
    std::uint16_t port = 0;
};

struct TunnelRequest {
    std::uint32_t id = 0;  // connection id
    std::string kind;      // "local" or "remote"
    std::uint16_t listen_port = 0;
    std::string target_host;
    std::uint16_t target_port = 0;
};

// `tunnel_start`: opens the tunnel, draws its id, writes "start_ok" or "start_err" and
// enters it in the connection's tunnel table.
void tunnel_start(const TunnelContext& context, TunnelRequest request,
                  std::function<void(ErrorOr<TunnelStarted>)> done);

// `tunnel_stop`: takes the tunnel `tid` out of connection `id`'s table and stops it
// (writing "stop"); an unknown tid answers success. Fails only for an unknown connection.
void tunnel_stop(const TunnelContext& context, std::uint32_t id, std::uint32_t tid,
                 std::function<void(ErrorOr<void>)> done);

// A started tunnel: its table entry and the port it listens on.
struct OpenedTunnel {
    std::unique_ptr<TunnelHandle> handle;
    std::uint16_t port = 0;
};
using OpenDone = std::function<void(ErrorOr<OpenedTunnel>)>;

// Binds 127.0.0.1:listen_port and starts the listener on the session's owner thread.
void open_local_tunnel(std::shared_ptr<ssh::Session> session, std::uint16_t listen_port, std::string target_host,
                       std::uint16_t target_port, OpenDone done);

// Enters the route (non-zero ports), asks the server to listen on 127.0.0.1 and waits at
// most 10 s for the answer. A success that comes after the limit is cancelled at once.
void open_remote_tunnel(std::shared_ptr<ssh::Session> session, std::shared_ptr<ForwardRoutes> routes,
                        std::uint16_t listen_port, std::string target_host, std::uint16_t target_port, OpenDone done);

}  // namespace velmora::tunnel
