#include "endless_peer.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <vector>

namespace velmora::testing {

EndlessPeer::EndlessPeer(std::optional<std::uint64_t> announced_length)
    : listener_(listen_on_loopback(16)), announced_(announced_length) {
    if (!listener_.fd) return;
    thread_ = std::thread([this] {
        const std::vector<char> chunk(64 * 1024, 'z');
        for (;;) {
            Fd c(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) return;
            // A client that stops reading must not keep the peer from ending.
            timeval wait{0, 200 * 1000};
            ::setsockopt(c.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
            (void)read_request_head(c.get());
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
            if (announced_) answer += "Content-Length: " + std::to_string(*announced_) + "\r\n";
            answer += "Connection: close\r\n\r\n";
            if (::send(c.get(), answer.data(), answer.size(), MSG_NOSIGNAL) < 0) continue;
            // Until the client closes (the send then fails) or the peer is torn down.
            while (!stopping_) {
                const ssize_t n = ::send(c.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
                if (n <= 0) break;
                sent_ += static_cast<std::uint64_t>(n);
            }
        }
    });
}

EndlessPeer::~EndlessPeer() {
    if (!listener_.fd) return;
    stopping_ = true;
    ::shutdown(listener_.fd.get(), SHUT_RDWR);
    thread_.join();
}

std::string EndlessPeer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port) + path;
}

}  // namespace velmora::testing
