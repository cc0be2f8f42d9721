/*
 * Runs loopback TCP servers and clients on blocking sockets. TcpServer polls its listener on one
 * thread and gives each accepted socket to the handler on a further thread, closing it once the
 * handler returns. Accepted and connecting sockets get the same 60 s timeouts, so a stalled peer
 * ends a call with an error instead of hanging the run. Senders mark the end of their data by
 * shutting down the sending half, which is what lets read_all on the other side return.
 */
#include "tcp_peers.h"

#include "silent_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace velmora::tunnel::testing {

namespace {

void set_guard(int fd) {
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

TcpServer::TcpServer(std::function<void(int)> handler) : handler_(std::move(handler)) {
    auto listener = velmora::testing::listen_on_loopback(256);
    listen_fd_ = std::move(listener.fd);
    port_ = listener.port;
    accept_thread_ = std::thread([this] {
        while (!stopping_) {
            pollfd p{listen_fd_.get(), POLLIN, 0};
            // stopping_ is looked at only between polls, so the 100 ms timeout bounds how long the
            // destructor waits for this thread.
            if (::poll(&p, 1, 100) <= 0) continue;
            int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            set_guard(fd);
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, fd] {
                handler_(fd);
                ::close(fd);
            });
        }
    });
}

TcpServer::~TcpServer() {
    // The accept thread is joined first: after that nobody polls the listener or adds a worker, so
    // both can be taken down. Joining the workers waits for handlers still running.
    stopping_ = true;
    accept_thread_.join();
    listen_fd_.reset();
    std::lock_guard lock(mutex_);
    for (auto& t : workers_) t.join();
}

void echo(int fd) {
    std::vector<char> buf(65536);
    while (true) {
        auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (!send_all(fd, std::string(buf.data(), static_cast<std::size_t>(n)))) break;
    }
    ::shutdown(fd, SHUT_WR);
}

std::string http_response(const std::string& body) {
    return "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::function<void(int)> http_responder(std::string body) {
    return [body = std::move(body)](int fd) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
        send_all(fd, http_response(body));
        ::shutdown(fd, SHUT_WR);
        // Waits for the client to finish. Closing with unread bytes queued would send a reset,
        // which can destroy the response on its way.
        while (::recv(fd, &c, 1, 0) > 0) {
        }
    };
}

int connect_local(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    set_guard(fd);
    return fd;
}

bool send_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into a false return instead of a SIGPIPE
        // that ends the process.
        auto n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> read_all(int fd) {
    std::string out;
    std::vector<char> buf(65536);
    while (true) {
        auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n == 0) return out;
        if (n < 0) return std::nullopt;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
}

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::size_t open_fds() {
    std::size_t n = 0;
    // Counts the descriptor the iterator itself holds too, so compare results only with each
    // other.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::string pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (auto& c : s) {
        // Unsigned overflow wraps, so a seed gives the same bytes on each run. Seed 0 starts at x
        // = 1, steps to 1015568748 and yields its top byte, 60.
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

std::optional<std::string> round_trip(std::uint16_t port, const std::string& data) {
    int fd = connect_local(port);
    if (fd < 0) return std::nullopt;
    // Sending on its own thread keeps large data from blocking: an echoing peer stops reading once
    // its answers fill the buffers.
    std::thread writer([&] {
        send_all(fd, data);
        ::shutdown(fd, SHUT_WR);
    });
    auto back = read_all(fd);
    writer.join();
    ::close(fd);
    return back;
}

}  // namespace velmora::tunnel::testing
