#include "redirect_peer.h"

#include <sys/socket.h>
#include <unistd.h>

namespace velmora::testing {

RedirectPeer::RedirectPeer(std::string location) : listener_(listen_on_loopback(16)), location_(std::move(location)) {
    if (!listener_.fd) return;
    thread_ = std::thread([this] {
        for (;;) {
            Fd c(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) return;
            // The request's head (and whatever body follows it at once) is read and dropped.
            (void)read_request_head(c.get());
            const std::string answer = "HTTP/1.1 302 Found\r\nLocation: " + location_ +
                                       "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved";
            (void)::send(c.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
            ::shutdown(c.get(), SHUT_WR);
        }
    });
}

RedirectPeer::~RedirectPeer() {
    if (!listener_.fd) return;
    ::shutdown(listener_.fd.get(), SHUT_RDWR);
    thread_.join();
}

std::string RedirectPeer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port) + path;
}

}  // namespace velmora::testing
