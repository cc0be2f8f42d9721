#include "tcp_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <velmora/platform/os_error.h>

namespace velmora::ssh {

namespace {

TcpError from_errno(int code) {
    switch (code) {
    case EHOSTUNREACH:
    case ENETUNREACH:
        return {TcpError::Kind::unreachable, {}};
    case ECONNREFUSED:
        return {TcpError::Kind::refused, {}};
    case ETIMEDOUT:
        return {TcpError::Kind::timed_out, {}};
    default:
        return {TcpError::Kind::other, platform::os_error_text(code)};
    }
}

struct AddrInfoFree {
    void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

// One attempt: a non-blocking connect awaited with poll until the deadline.
std::expected<int, TcpError> connect_one(const addrinfo& ai,
                                         std::chrono::steady_clock::time_point deadline) {
    int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0) return std::unexpected(from_errno(errno));
    auto close_fd = [&] { ::close(fd); };
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            int code = errno;
            close_fd();
            return std::unexpected(from_errno(code));
        }
        while (true) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                close_fd();
                return std::unexpected(TcpError{TcpError::Kind::timed_out, {}});
            }
            pollfd p{fd, POLLOUT, 0};
            int rc = ::poll(&p, 1, static_cast<int>(left.count()));
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) {
                int code = errno;
                close_fd();
                return std::unexpected(from_errno(code));
            }
            if (rc == 0) continue;
            int error = 0;
            socklen_t len = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
            if (error != 0) {
                close_fd();
                return std::unexpected(from_errno(error));
            }
            break;
        }
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

std::expected<int, TcpError> tcp_connect(const std::string& address, std::uint16_t port,
                                         std::chrono::steady_clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &raw);
    if (rc != 0) {
        if (rc == EAI_NONAME || rc == EAI_AGAIN || rc == EAI_NODATA || rc == EAI_ADDRFAMILY)
            return std::unexpected(TcpError{TcpError::Kind::unresolvable, {}});
        if (rc == EAI_SYSTEM) return std::unexpected(from_errno(errno));
        return std::unexpected(TcpError{TcpError::Kind::other, gai_strerror(rc)});
    }
    std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
    TcpError last{TcpError::Kind::unresolvable, {}};
    for (auto* ai = list.get(); ai; ai = ai->ai_next) {
        auto fd = connect_one(*ai, deadline);
        if (fd) return fd;
        last = fd.error();
        if (last.kind == TcpError::Kind::timed_out) break;
    }
    return std::unexpected(last);
}

}  // namespace velmora::ssh
