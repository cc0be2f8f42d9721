#pragma once
// One accepted connection with a watchdog: every await of a session first arms the deadline
// for it, and a connection whose deadline passes is closed, which ends the pending await.
#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

namespace velmora::framework::loopback {

using namespace std::chrono_literals;

struct Connection {
    explicit Connection(asio::ip::tcp::socket s)
        : socket(std::move(s)), deadline(socket.get_executor()) {
        deadline.expires_at(asio::steady_timer::time_point::max());
    }
    void arm(std::chrono::steady_clock::duration d) { deadline.expires_after(d); }
    void disarm() { deadline.expires_at(asio::steady_timer::time_point::max()); }
    void close() {
        asio::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        deadline.cancel();
    }

    asio::ip::tcp::socket socket;
    asio::steady_timer deadline;
};

// Runs beside the session on the same strand until the socket is closed.
asio::awaitable<void> watchdog(std::shared_ptr<Connection> connection, asio::steady_timer& timer);

inline constexpr auto kFirstRequestDeadline = 30s;
inline constexpr auto kIdleDeadline = 120s;
inline constexpr auto kBodyDeadline = 120s;
inline constexpr auto kWriteDeadline = 60s;
// A command may run long (a model download, a large folder transfer); its HTTP request waits
// for the answer this long at most.
inline constexpr auto kReplyDeadline = std::chrono::hours(7 * 24);
// The channel socket: a ping when idle, and the socket ends when the page is silent too long.
inline constexpr auto kPingInterval = 20s;
inline constexpr auto kSocketSilenceDeadline = 90s;

}  // namespace velmora::framework::loopback
