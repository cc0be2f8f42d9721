/*
 * Turns a host name or literal address into a connected, blocking TCP descriptor. A literal goes
 * straight to the connect loop, while a name is looked up first; the loop then tries the addresses
 * one after another in the order received and returns the first that connects. One absolute
 * deadline covers the lookup and the attempts together, so time spent on one step is gone for the
 * next. Other failures are remembered, and the latest is returned when no address is left.
 */
#include <velmora/ssh/tcp_connect.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include <velmora/base/deadline.h>
#include <velmora/base/fd.h>
#include <velmora/platform/os_error.h>

namespace velmora::ssh {

namespace {

// Only the default case carries a text; the other kinds reach the caller with an empty message and
// are told apart by kind alone.
TcpError from_errno(int code) {
    switch (code) {
        case EHOSTUNREACH:
        case ENETUNREACH: return {TcpError::Kind::unreachable, {}};
        case ECONNREFUSED: return {TcpError::Kind::refused, {}};
        case ETIMEDOUT: return {TcpError::Kind::timed_out, {}};
        default: return {TcpError::Kind::other, platform::os_error_text(code)};
    }
}

}  // namespace

namespace {

using Resolved = asio::ip::tcp::resolver::results_type;

// The resolver reports through more than one error category: lookup answers such as an unknown
// host become `unresolvable`, system errors are sorted by from_errno, and the rest keep their
// category's own message.
TcpError resolve_error(const std::error_code& ec) {
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again || ec == asio::error::no_data)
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
    // An empty outcome counts as the deadline having passed. A lookup that answered with an error
    // arrives as a value with `first` set and is sorted by resolve_error.
    if (!lookup) co_return std::unexpected(TcpError{TcpError::Kind::timed_out, {}});
    if (lookup->first) co_return std::unexpected(resolve_error(lookup->first));
    std::vector<asio::ip::tcp::endpoint> endpoints;
    for (const auto& entry : lookup->second) endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

}  // namespace

asio::awaitable<std::expected<Fd, TcpError>> tcp_connect_async(std::string address, std::uint16_t port,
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
    // Returned unchanged when a lookup succeeds with an empty list, because the loop then never
    // runs.
    TcpError last{TcpError::Kind::unresolvable, {}};
    for (const auto& endpoint : endpoints) {
        // Our own close-on-exec socket: asio would open one without the flag.
        const auto protocol = endpoint.protocol();
        Fd raw(::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!raw) {
            last = from_errno(errno);
            continue;
        }
        asio::ip::tcp::socket socket(executor);
        std::error_code assigned;
        socket.assign(protocol, raw.get(), assigned);
        // One side only may own the descriptor: without this release it would be closed twice.
        // After a failed assign `raw` keeps it.
        if (!assigned) raw.release();  // the asio socket owns it now
        if (assigned) {
            last = {TcpError::Kind::other, assigned.message()};
            continue;
        }
        // The coroutine reaches `socket` and `endpoint` by reference through the closure, so it
        // must be awaited within this iteration. redirect_error puts a failed connect into `ec`
        // instead of throwing.
        auto attempt = [&]() -> asio::awaitable<Outcome<std::error_code>> {
            std::error_code ec;
            auto connect = socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
            co_await std::move(connect);
            co_return ec;
        };
        auto connecting = with_deadline<std::error_code>(attempt(), deadline);
        auto result = co_await std::move(connecting);
        // Ends the whole call, as no time is left for another address: if the first of three
        // refuses and the second is still pending at the deadline, the third is not tried. An
        // ETIMEDOUT from the system arrives in `*result` instead and moves on to the next address.
        if (!result) co_return std::unexpected(TcpError{TcpError::Kind::timed_out, {}});
        if (*result) {
            last = result->category() == asio::error::get_system_category()
                       ? from_errno(result->value())
                       : TcpError{TcpError::Kind::other, result->message()};
            continue;
        }
        std::error_code ec;
        // `ec` is overwritten by the calls that follow, so a refused no_delay does not cost the
        // connection.
        socket.set_option(asio::ip::tcp::no_delay(true), ec);
        socket.non_blocking(false, ec);
        Fd fd(socket.release(ec));
        if (ec || !fd) {
            last = {TcpError::Kind::other, ec.message()};
            continue;
        }
        // async_connect works on a non-blocking descriptor; the caller gets one whose reads and
        // writes block.
        int flags = ::fcntl(fd.get(), F_GETFL);
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        co_return fd;
    }
    co_return std::unexpected(last);
}

}  // namespace velmora::ssh
