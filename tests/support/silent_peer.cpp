#include "silent_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::testing {

LoopbackListener listen_on_loopback(int backlog, in_addr_t address) {
    LoopbackListener l;
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return l;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), backlog) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return l;
    l.fd = std::move(fd);
    l.port = ntohs(addr.sin_port);
    return l;
}

std::string read_request_head(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    return head;
}

SilentPeer::SilentPeer(in_addr_t address) : listener_(listen_on_loopback(64, address)) {
    if (!listener_.fd) return;
    thread_ = std::thread([this] {
        for (;;) {
            Fd c(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) return;
            std::lock_guard lock(mutex_);
            held_.push_back(std::move(c));
        }
    });
}

SilentPeer::~SilentPeer() {
    release();
    if (!listener_.fd) return;
    // Shutting the listener down ends the blocked accept.
    ::shutdown(listener_.fd.get(), SHUT_RDWR);
    thread_.join();
    listener_.fd.reset();
    release();
}

std::size_t SilentPeer::accepted() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

void SilentPeer::release() {
    std::lock_guard lock(mutex_);
    held_.clear();
}

}  // namespace velmora::testing
