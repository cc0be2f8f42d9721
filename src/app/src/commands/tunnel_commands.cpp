// Port tunnels of a connection: wiring from the decoded arguments to the tunnel library.
// Both commands complete through callbacks (on the connection's own thread or at once).
#include "commands.h"
#include "velmora/app/app_state.h"
#include "velmora/tunnel/tunnel.h"

namespace velmora::app::commands {

namespace {

tunnel::TunnelContext tunnel_context(Call& call) {
    auto state = call.shared_state();
    return tunnel::TunnelContext{state->connections, state->log,
                                 std::shared_ptr<std::atomic<std::uint32_t>>(state, &state->next_tunnel_id)};
}

}  // namespace

void tunnel_start(Call& call, tunnel_start_args& args) {
    auto& [id, kind, listen_port, target_host, target_port] = args;
    tunnel::tunnel_start(tunnel_context(call),
                         tunnel::TunnelRequest{id, std::move(kind), listen_port, std::move(target_host), target_port},
                         [keep = call.shared_from_this()](ErrorOr<tunnel::TunnelStarted> started) {
                             if (!started) return keep->reject(started.error());
                             nlohmann::ordered_json answer = nlohmann::ordered_json::object();
                             answer["tid"] = started->tid;
                             answer["port"] = started->port;
                             keep->resolve(std::move(answer));
                         });
}

void tunnel_stop(Call& call, tunnel_stop_args& args) {
    auto& [id, tid] = args;
    tunnel::tunnel_stop(tunnel_context(call), id, tid, [keep = call.shared_from_this()](ErrorOr<void> result) {
        if (!result) return keep->reject(result.error());
        keep->resolve(nullptr);
    });
}

}  // namespace velmora::app::commands
