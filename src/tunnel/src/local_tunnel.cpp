// Local tunnels: the listening socket on 127.0.0.1, its accept loop on the session's
// owner thread, and the table entry that stops it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <velmora/base/once.h>
#include <velmora/platform/os_error.h>
#include <velmora/ssh/session.h>
#include <velmora/tunnel/tunnel.h>

#include <utility>

#include "relay.h"
#include <velmora/base/texts.h>

namespace velmora::tunnel {

namespace {

// The listening socket, shared by the listener job and the table entry; touched only on
// the owner thread. Closing it ends the listener (the job finds `fd` empty).
struct Listener {
    Fd fd;
    // The loop's poll found a connection waiting (or none has looked yet).
    bool pending = true;
    std::string target_host;
    std::uint16_t target_port = 0;

    void close(ssh::SessionCore& core) {
        if (!fd) return;
        core.unwatch_fd(fd.get());
        fd.reset();
    }
};

class ListenerJob final : public ssh::SessionJob {
public:
    explicit ListenerJob(std::shared_ptr<Listener> listener) : listener_(std::move(listener)) {}

    bool step(ssh::SessionCore& core) override {
        auto& l = *listener_;
        if (!l.fd) return false;
        if (!watched_) {
            core.watch_fd(l.fd.get(), POLLIN, [listener = listener_](short) { listener->pending = true; });
            watched_ = true;
        }
        // Accepting only after the poll reported the socket keeps busy rounds of other jobs
        // free of a failing accept call each.
        if (!l.pending) return true;
        // Every pending connection is handed to a relay of its own at once.
        while (true) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            Fd fd(::accept4(l.fd.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!fd) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    l.pending = false;
                    return true;
                }
                if (errno == EINTR) return true;
                // Any other accept error ends the listener; its entry stays in the table.
                l.close(core);
                return false;
            }
            std::string originator;
            std::uint16_t originator_port = 0;
            char text[INET6_ADDRSTRLEN] = {};
            if (peer.ss_family == AF_INET) {
                auto* in = reinterpret_cast<sockaddr_in*>(&peer);
                ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
                originator_port = ntohs(in->sin_port);
            } else if (peer.ss_family == AF_INET6) {
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
                ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
                originator_port = ntohs(in6->sin6_port);
            }
            originator = text;
            core.add_job(make_local_open_job(core.raw(), std::move(fd), l.target_host, l.target_port,
                                             std::move(originator), originator_port, ssh::Clock::now() + kOpenLimit));
        }
    }

    // With the session gone no channel can be opened: the port is given back.
    void session_ended(ssh::SessionCore& core) override { listener_->close(core); }

private:
    std::shared_ptr<Listener> listener_;
    bool watched_ = false;
};

class LocalHandle final : public TunnelHandle {
public:
    LocalHandle(std::shared_ptr<ssh::Session> session, std::shared_ptr<Listener> listener)
        : session_(std::move(session)), listener_(std::move(listener)) {}

    // Releasing the entry aborts the listener (nothing happens when it has ended).
    ~LocalHandle() override {
        if (session_) session_->post([listener = listener_](ssh::SessionCore& core) { listener->close(core); });
    }

    void stop(std::function<void()> done) override {
        Once<bool> finished(
            [done = std::move(done)](bool) {
                if (done) done();
            },
            [] { return true; });
        session_->post([listener = listener_, finished](ssh::SessionCore& core) {
            listener->close(core);
            finished(true);
        });
    }

private:
    std::shared_ptr<ssh::Session> session_;
    std::shared_ptr<Listener> listener_;
};

}  // namespace

void open_local_tunnel(std::shared_ptr<ssh::Session> session, std::uint16_t listen_port, std::string target_host,
                       std::uint16_t target_port, OpenDone done) {
    auto bind_failed = [&](int code) {
        done(fail(texts::kLocalPortNotBound(listen_port, platform::os_error_text(code))));
    };
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return bind_failed(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(listen_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 128) != 0)
        return bind_failed(errno);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
        return done(fail(platform::os_error_text(errno)));
    auto listener = std::make_shared<Listener>();
    listener->fd = std::move(fd);
    listener->target_host = std::move(target_host);
    listener->target_port = target_port;
    session->post([listener](ssh::SessionCore& core) { core.add_job(std::make_unique<ListenerJob>(listener)); });
    OpenedTunnel opened;
    opened.handle = std::make_unique<LocalHandle>(std::move(session), std::move(listener));
    opened.port = ntohs(bound.sin_port);
    done(std::move(opened));
}

}  // namespace velmora::tunnel
