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
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include <velmora/base/deadline.h>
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

namespace {

using Resolved = asio::ip::tcp::resolver::results_type;

TcpError resolve_error(const std::error_code& ec) {
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
        ec == asio::error::no_data)
        return {TcpError::Kind::unresolvable, {}};
    if (ec.category() == asio::error::get_system_category()) return from_errno(ec.value());
    return {TcpError::Kind::other, ec.message()};
}

// The addresses of `address`, within the deadline.
asio::awaitable<std::expected<std::vector<asio::ip::tcp::endpoint>, TcpError>> resolve(
    asio::any_io_executor executor, std::string address, std::uint16_t port,
    std::chrono::steady_clock::time_point deadline) {
    // Asio's resolver has no per-operation cancellation; the lookup is wrapped so that the
    // deadline ends the await, and the resolver lives on with its lookup until that ends.
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(executor);
    using Lookup = std::pair<std::error_code, Resolved>;
    auto start = [resolver, address, port](Once<Outcome<Lookup>> answer) {
        // No AI_ADDRCONFIG: a machine with only a loopback address must still resolve.
        resolver->async_resolve(address, std::to_string(port), asio::ip::resolver_base::numeric_service,
                                [resolver, answer](std::error_code ec, Resolved results) {
                                    answer(Lookup{ec, std::move(results)});
                                });
    };
    auto resolving = async_foreign<Lookup>(std::move(start), asio::use_awaitable);
    auto bounded = with_deadline<Lookup>(std::move(resolving), deadline);
    auto lookup = co_await std::move(bounded);
    if (!lookup) co_return std::unexpected(TcpError{TcpError::Kind::timed_out, {}});
    if (lookup->first) co_return std::unexpected(resolve_error(lookup->first));
    std::vector<asio::ip::tcp::endpoint> endpoints;
    for (const auto& entry : lookup->second) endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

}  // namespace

asio::awaitable<std::expected<int, TcpError>> tcp_connect_async(std::string address, std::uint16_t port,
                                                                std::chrono::steady_clock::time_point deadline) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<asio::ip::tcp::endpoint> endpoints;
    std::error_code literal_error;
    const auto literal = asio::ip::make_address(address, literal_error);
    if (!literal_error) {
        // A literal address needs no lookup (and never waits behind a slow one).
        endpoints.emplace_back(literal, port);
    } else {
        auto resolving = resolve(executor, address, port, deadline);
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return std::unexpected(resolved.error());
        endpoints = std::move(*resolved);
    }
    TcpError last{TcpError::Kind::unresolvable, {}};
    for (const auto& endpoint : endpoints) {
        // Our own close-on-exec socket: asio would open one without the flag.
        const auto protocol = endpoint.protocol();
        int raw = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (raw < 0) {
            last = from_errno(errno);
            continue;
        }
        asio::ip::tcp::socket socket(executor);
        std::error_code assigned;
        socket.assign(protocol, raw, assigned);
        if (assigned) {
            ::close(raw);
            last = {TcpError::Kind::other, assigned.message()};
            continue;
        }
        auto attempt = [&]() -> asio::awaitable<Outcome<std::error_code>> {
            std::error_code ec;
            auto connect = socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
            co_await std::move(connect);
            co_return ec;
        };
        auto connecting = with_deadline<std::error_code>(attempt(), deadline);
        auto result = co_await std::move(connecting);
        if (!result) co_return std::unexpected(TcpError{TcpError::Kind::timed_out, {}});
        if (*result) {
            last = result->category() == asio::error::get_system_category() ? from_errno(result->value())
                                                                  : TcpError{TcpError::Kind::other, result->message()};
            continue;
        }
        std::error_code ec;
        socket.set_option(asio::ip::tcp::no_delay(true), ec);
        socket.non_blocking(false, ec);
        int fd = socket.release(ec);
        if (ec || fd < 0) {
            last = {TcpError::Kind::other, ec.message()};
            continue;
        }
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        co_return fd;
    }
    co_return std::unexpected(last);
}

}  // namespace velmora::ssh
