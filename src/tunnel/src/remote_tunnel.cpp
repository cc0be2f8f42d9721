// Remote tunnels: the route, the server's listener on its 127.0.0.1, and the table entry
// that withdraws both.
#include <velmora/base/once.h>
#include <velmora/ssh/session.h>
#include <velmora/tunnel/tunnel.h>

#include "forward_request.h"
#include "forwarded_channels.h"
#include "relay.h"
#include <velmora/base/texts.h>

namespace velmora::tunnel {

namespace {

constexpr auto kRequestLimit = std::chrono::seconds(10);

class RemoteHandle final : public TunnelHandle {
public:
    RemoteHandle(std::shared_ptr<ssh::Session> session, std::shared_ptr<ForwardRoutes> routes, std::uint16_t port)
        : session_(std::move(session)), routes_(std::move(routes)), port_(port) {}

    // Releasing the entry removes its route; nothing is sent to the server.
    ~RemoteHandle() override { routes_->erase(port_); }

    void stop(std::function<void()> done) override {
        // New forwarded connections on the port are turned away from now on.
        routes_->erase(port_);
        Once<bool> finished(
            [done = std::move(done)](bool) {
                if (done) done();
            },
            [] { return true; });
        session_->post([port = port_, finished](ssh::SessionCore& core) {
            cancel_forward(core, port, kRequestLimit, [finished] { finished(true); });
        });
    }

private:
    std::shared_ptr<ssh::Session> session_;
    std::shared_ptr<ForwardRoutes> routes_;
    std::uint16_t port_;
};

std::string refused_text(std::uint16_t port, const std::string& why) { return texts::kRemotePortNotBound(port, why); }

}  // namespace

void open_remote_tunnel(std::shared_ptr<ssh::Session> session, std::shared_ptr<ForwardRoutes> routes,
                        std::uint16_t listen_port, std::string target_host, std::uint16_t target_port, OpenDone done) {
    ForwardTarget target{std::move(target_host), target_port};
    if (listen_port != 0 && !routes->try_insert(listen_port, target))
        return done(fail(refused_text(listen_port, texts::kAlreadyForwarded())));
    // A route entered above is removed again by every failure.
    auto failed = [routes, listen_port](const std::string& text) -> ErrorOr<OpenedTunnel> {
        if (listen_port != 0) routes->erase(listen_port);
        return fail(text);
    };
    Once<ErrorOr<OpenedTunnel>> answer(
        std::move(done), [failed, listen_port] { return failed(refused_text(listen_port, "Channel send error")); });
    session->post([session, routes, listen_port, target, answer, failed](ssh::SessionCore& core) {
        start_routing(core, session, routes);
        request_forward(
            core, listen_port, kRequestLimit,
            [session, routes, listen_port, target, answer, failed](ForwardAnswer reply) {
                switch (reply.kind) {
                    case ForwardAnswer::Kind::accepted: break;
                    case ForwardAnswer::Kind::rejected:
                        return answer(failed(refused_text(listen_port, "The request was rejected by the other party")));
                    case ForwardAnswer::Kind::disconnected:
                        return answer(failed(refused_text(listen_port, "Disconnected")));
                    case ForwardAnswer::Kind::timed_out: return answer(failed(texts::kServerNotResponding()));
                }
                auto port = static_cast<std::uint16_t>(reply.port != 0 ? reply.port : listen_port);
                if (listen_port == 0) routes->set(port, target);
                OpenedTunnel opened;
                opened.handle = std::make_unique<RemoteHandle>(session, routes, port);
                opened.port = port;
                answer(std::move(opened));
            });
    });
}

}  // namespace velmora::tunnel
