#pragma once
// The loopback HTTP server: page files, command calls and the channel WebSocket on
// 127.0.0.1 only, every request authorised by its Host header and, but for the page's static
// assets, by the run's token (query or bearer header, never a cookie).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "connection_table.h"
#include "page_hub.h"
#include "velmora/base/error.h"

namespace velmora::framework {
class Core;
}

namespace velmora::framework::loopback {

class Server : public std::enable_shared_from_this<Server> {
public:
    // Binds 127.0.0.1:port (0 picks a free port) and makes the token; does not accept yet.
    static ErrorOr<std::shared_ptr<Server>> bind(Core& core, asio::io_context& io, std::uint16_t port);

    void start();  // begins accepting
    void stop();   // closes the listener (from any thread)

    // The program is ending: stops accepting, answers every call still waiting with
    // kEndingText (invocation.h), closes every other connection, and waits (at most until `deadline`) for
    // the answers to be written. Needs the runtime still running. Any thread but the I/O ones.
    void shut_down(std::chrono::steady_clock::time_point deadline);

    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    std::string url() const;

    // Request handling, used by the sessions.
    struct Impl;
    struct PendingReply;

private:
    Server(Core& core, asio::io_context& io);

    Core& core_;
    asio::io_context& io_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::string token_;
    std::shared_ptr<PageHub> hub_ = std::make_shared<PageHub>();
    ConnectionTable connections_;

    std::mutex pending_mutex_;
    std::set<std::shared_ptr<PendingReply>> pending_;  // calls waiting for their answer
    bool ending_ = false;                              // under pending_mutex_
};

}  // namespace velmora::framework::loopback
