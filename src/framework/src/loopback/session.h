#pragma once
// One accepted connection with a watchdog: every await of a session first arms the deadline
// for it, and a connection whose deadline passes is closed, which ends the pending await.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace velmora::framework::loopback {

using namespace std::chrono_literals;

struct Connection {
    explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {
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

    // Closes the connection on its own strand; callable from any thread.
    static void close_later(const std::shared_ptr<Connection>& c) {
        asio::post(c->socket.get_executor(), [c] { c->close(); });
    }

    asio::ip::tcp::socket socket;
    asio::steady_timer deadline;

    // Kept by the ConnectionTable, under its lock.
    struct Tracking {
        bool idle = true;          // waiting for a request head
        std::uint64_t serial = 0;  // order of acceptance: lower is older
        bool has_page = false;
        std::string page;
    } tracking;
};

// Runs beside the session on the same strand until the socket is closed.
asio::awaitable<void> watchdog(std::shared_ptr<Connection> connection, asio::steady_timer& timer);

// A connection that has not yet shown the token must send its whole first request head
// within this time.
inline constexpr auto kFirstRequestDeadline = 10s;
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
