// The two tunnel commands: the tunnel ids, the log records and the tunnel table.
#include <velmora/ssh/session.h>
#include <velmora/tunnel/tunnel.h>
#include <velmora/base/texts.h>

namespace velmora::tunnel {

namespace {

constexpr const char* kUnknownKind = texts::kUnknownTunnelKind.c_str();

void log_line(const TunnelContext& ctx, std::uint32_t conn, std::string_view ev, nlohmann::json data) {
    if (ctx.log) log::write_log_line(*ctx.log, "tunnel", ev, std::nullopt, conn, std::move(data));
}

}  // namespace

void tunnel_start(const TunnelContext& ctx, TunnelRequest request, std::function<void(ErrorOr<TunnelStarted>)> done) {
    auto found = ssh::connection_by_id(*ctx.connections, request.id);
    if (!found) return done(std::unexpected(found.error()));
    auto connection = *found;
    auto finish = [ctx, request, connection, done](ErrorOr<OpenedTunnel> opened) mutable {
        if (!opened) {
            log_line(ctx, request.id, "start_err",
                     {{"err", opened.error().message},
                      {"kind", request.kind},
                      {"listen_port", request.listen_port},
                      {"target_port", request.target_port}});
            return done(std::unexpected(opened.error()));
        }
        const std::uint32_t tid = ctx.next_tunnel_id->fetch_add(1);
        log_line(ctx, request.id, "start_ok",
                 {{"kind", request.kind}, {"port", opened->port}, {"target_port", request.target_port}, {"tid", tid}});
        connection->attached.get<ConnectionTunnels>()->table.insert(tid, std::move(opened->handle));
        const std::uint16_t port = opened->port;
        connection.reset();
        done(TunnelStarted{tid, port});
    };
    if (request.kind == "local")
        return open_local_tunnel(connection->session, request.listen_port, request.target_host, request.target_port,
                                 std::move(finish));
    if (request.kind == "remote")
        return open_remote_tunnel(connection->session, connection->attached.get<ConnectionTunnels>()->routes,
                                  request.listen_port, request.target_host, request.target_port, std::move(finish));
    finish(fail(kUnknownKind));
}

void tunnel_stop(const TunnelContext& ctx, std::uint32_t id, std::uint32_t tid,
                 std::function<void(ErrorOr<void>)> done) {
    auto found = ssh::connection_by_id(*ctx.connections, id);
    if (!found) return done(std::unexpected(found.error()));
    std::shared_ptr<TunnelHandle> handle = (*found)->attached.get<ConnectionTunnels>()->table.take(tid);
    if (!handle) return done({});
    handle->stop([ctx, id, tid, handle, done]() mutable {
        log_line(ctx, id, "stop", {{"tid", tid}});
        handle.reset();
        done({});
    });
}

}  // namespace velmora::tunnel
