// Server-opened channels. libssh queues each channel request as a message when no message
// callback is set; the message is taken here and kept, unanswered, until the relay's TCP
// connection to its target stands (a message callback would lose it on return).
#include "forwarded_channels.h"

#include <fcntl.h>

#include <mutex>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <libssh/server.h>

#include "relay.h"
#include <velmora/ssh/tcp_connect.h>

namespace velmora::tunnel {

namespace {

// The outcome of one connect to a target, made on the runtime and picked up by the relay
// on the owner thread.
struct ConnectResult {
    std::mutex mutex;
    std::optional<Fd> fd;  // an empty Fd: failed
    bool abandoned = false;

    void set(Fd value) {
        std::lock_guard lock(mutex);
        if (!abandoned) fd = std::move(value);  // else the socket closes here
    }
    std::optional<Fd> take() {
        std::lock_guard lock(mutex);
        return std::exchange(fd, std::nullopt);
    }
    void abandon() {
        std::lock_guard lock(mutex);
        abandoned = true;
        fd.reset();
    }
};

class ForwardedRelayJob final : public ssh::SessionJob {
public:
    ForwardedRelayJob(ssh_message message, std::shared_ptr<ConnectResult> result, ssh::Clock::time_point deadline)
        : message_(message), result_(std::move(result)), deadline_(deadline) {}
    ~ForwardedRelayJob() override { refuse(); }

    bool step(ssh::SessionCore& core) override {
        if (!message_) return false;
        auto fd = result_->take();
        if (!fd) {
            if (ssh::Clock::now() < deadline_) return true;
            refuse();  // the target did not answer within the limit
            return false;
        }
        if (!*fd) {
            refuse();
            return false;
        }
        // The channel is confirmed only now that the target's connection stands.
        ssh_channel channel = ssh_message_channel_request_open_reply_accept(message_);
        ssh_message_free(std::exchange(message_, nullptr));
        if (!channel) return false;  // the socket closes with `fd`
        core.add_job(make_copy_job(std::move(*fd), channel));
        return false;
    }

    void session_ended(ssh::SessionCore&) override {
        result_->abandon();
        if (message_) ssh_message_free(std::exchange(message_, nullptr));
    }

    ssh::Clock::time_point wake_at() const override { return deadline_; }

private:
    // Answers the open with a failure (reason 1, administratively prohibited).
    void refuse() {
        result_->abandon();
        if (!message_) return;
        ssh_message_reply_default(message_);
        ssh_message_free(std::exchange(message_, nullptr));
    }

    ssh_message message_;
    std::shared_ptr<ConnectResult> result_;
    ssh::Clock::time_point deadline_;
};

// The connect to the target runs as a coroutine on the runtime, within the open limit.
void start_connect(std::weak_ptr<ssh::Session> session, std::shared_ptr<ConnectResult> result,
                   asio::any_io_executor executor, ForwardTarget target, ssh::Clock::time_point deadline) {
    if (!executor) {
        result->set(Fd{});
        return;
    }
    auto connect = [](std::string host, std::uint16_t port, ssh::Clock::time_point deadline) -> asio::awaitable<Fd> {
        auto connecting = ssh::tcp_connect_async(std::move(host), port, deadline);
        auto fd = co_await std::move(connecting);
        if (!fd) co_return Fd{};
        int flags = ::fcntl(fd->get(), F_GETFL);
        ::fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK);
        co_return std::move(*fd);
    };
    asio::co_spawn(asio::make_strand(executor), connect(target.host, target.port, deadline),
                   [session = std::move(session), result](std::exception_ptr error, Fd fd) {
                       result->set(error ? Fd{} : std::move(fd));
                       // Wakes the owner so that the relay goes on at once.
                       if (auto s = session.lock()) s->post([](ssh::SessionCore&) {});
                   });
}

// `route_forwarded_channel` for every channel request the server sends.
class RoutingJob final : public ssh::SessionJob {
public:
    RoutingJob(std::weak_ptr<ssh::Session> session, std::shared_ptr<ForwardRoutes> routes)
        : session_(std::move(session)), routes_(std::move(routes)) {}

    bool step(ssh::SessionCore& core) override {
        while (ssh_message message = ssh_message_get(core.raw())) route(core, message);
        return true;
    }
    void session_ended(ssh::SessionCore&) override { routes_->routing_ended(); }

private:
    void route(ssh::SessionCore& core, ssh_message message) {
        std::optional<ForwardTarget> target;
        if (ssh_message_type(message) == SSH_REQUEST_CHANNEL_OPEN &&
            ssh_message_subtype(message) == SSH_CHANNEL_FORWARDED_TCPIP) {
            // The port the server listens on, as a whole 32-bit number.
            auto port = static_cast<std::uint32_t>(ssh_message_channel_request_open_destination_port(message));
            target = routes_->find(port);
        }
        if (!target) {
            ssh_message_reply_default(message);
            ssh_message_free(message);
            return;
        }
        auto deadline = ssh::Clock::now() + kOpenLimit;
        auto result = std::make_shared<ConnectResult>();
        core.add_job(std::make_unique<ForwardedRelayJob>(message, result, deadline));
        auto session = session_.lock();
        start_connect(session_, result, session ? session->executor() : asio::any_io_executor{}, std::move(*target),
                      deadline);
    }

    std::weak_ptr<ssh::Session> session_;
    std::shared_ptr<ForwardRoutes> routes_;
};

}  // namespace

void start_routing(ssh::SessionCore& core, std::weak_ptr<ssh::Session> session, std::shared_ptr<ForwardRoutes> routes) {
    if (core.ended() || !routes->start_routing()) return;
    core.add_job(std::make_unique<RoutingJob>(std::move(session), std::move(routes)));
}

}  // namespace velmora::tunnel
