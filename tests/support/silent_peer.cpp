#include "silent_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::testing {

LoopbackListener listen_on_loopback(int backlog) {
    LoopbackListener l;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return l;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return l;
    }
    l.fd = fd;
    l.port = ntohs(addr.sin_port);
    return l;
}

SilentPeer::SilentPeer() : listener_(listen_on_loopback(64)) {
    if (listener_.fd < 0) return;
    thread_ = std::thread([this] {
        for (;;) {
            int c = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::lock_guard lock(mutex_);
            held_.push_back(c);
        }
    });
}

SilentPeer::~SilentPeer() {
    release();
    if (listener_.fd < 0) return;
    // Shutting the listener down ends the blocked accept.
    ::shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
    ::close(listener_.fd);
    release();
}

std::size_t SilentPeer::accepted() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

void SilentPeer::release() {
    std::lock_guard lock(mutex_);
    for (int c : held_) ::close(c);
    held_.clear();
}

}  // namespace velmora::testing
