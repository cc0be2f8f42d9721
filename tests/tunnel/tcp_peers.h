#pragma once
// Loopback TCP peers for the tunnel tests: a small server that answers every connection
// with a handler on a thread of its own, and blocking client helpers.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <velmora/base/fd.h>

namespace velmora::tunnel::testing {

class TcpServer {
public:
    // Listens on 127.0.0.1, an ephemeral port; `handler` gets each accepted socket and
    // must not close it (the server does).
    explicit TcpServer(std::function<void(int fd)> handler);
    ~TcpServer();
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    velmora::Fd listen_fd_;
    std::uint16_t port_ = 0;
    std::function<void(int)> handler_;
    std::thread accept_thread_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stopping_{false};
};

// A handler that copies everything back until the client half-closes, then closes.
void echo(int fd);
// A handler that reads one HTTP request head and answers with `body`.
std::function<void(int)> http_responder(std::string body);
std::string http_response(const std::string& body);

// Connects to 127.0.0.1:port; -1 when refused. Reads and writes have a 60 s guard.
int connect_local(std::uint16_t port);
bool send_all(int fd, const std::string& data);
// Reads until end of stream (or error / guard); nullopt on error.
std::optional<std::string> read_all(int fd);
// `size` bytes of a fixed pseudo-random pattern chosen by `seed`.
std::string pattern(std::size_t size, unsigned seed);
// Connects to 127.0.0.1:port, sends `data`, half-closes, and returns everything read back
// until end of stream; nullopt when the connection is refused or fails.
std::optional<std::string> round_trip(std::uint16_t port, const std::string& data);
// A port with nothing listening on it (bound once, then closed).
std::uint16_t free_port();
// Number of open descriptors of this process.
std::size_t open_fds();

}  // namespace velmora::tunnel::testing
