/*
 * Serves connections one after another on a single thread: it reads the request head, stores its
 * first line under the mutex and answers 403.
 */
#include "answering_peer.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::testing {

AnsweringPeer::AnsweringPeer(in_addr_t address) : listener_(listen_on_loopback(16, address)) {
    // The address arrives in host byte order, like INADDR_LOOPBACK, and inet_ntop needs network
    // order.
    in_addr a{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    host_ = text;
    if (!listener_.fd) return;
    thread_ = std::thread([this] {
        for (;;) {
            Fd c(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) return;
            const std::string head = read_request_head(c.get());
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(head.substr(0, head.find("\r\n")));
            }
            const std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)::send(c.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
            ::shutdown(c.get(), SHUT_WR);
        }
    });
}

// Shutting the listener down makes the blocked accept4 fail on Linux, which ends the loop; without
// that, join would wait forever. If listening failed, no thread was started.
AnsweringPeer::~AnsweringPeer() {
    if (!listener_.fd) return;
    ::shutdown(listener_.fd.get(), SHUT_RDWR);
    thread_.join();
}

std::string AnsweringPeer::url() const { return "http://" + host_ + ":" + std::to_string(listener_.port); }

std::vector<std::string> AnsweringPeer::request_lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

}  // namespace velmora::testing
