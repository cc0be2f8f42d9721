#pragma once
// Our own TCP connection to a server, made before libssh sees it (the socket is handed
// over with SSH_OPTIONS_FD, so libssh never resolves names or runs a proxy command).
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include <velmora/base/fd.h>

namespace velmora::ssh {

struct TcpError {
    enum class Kind { unreachable, refused, timed_out, unresolvable, other };
    Kind kind = Kind::other;
    std::string text;  // the system's text for `other`
};

// Resolves `address` and tries each of its addresses in turn until one accepts, as a
// coroutine on the runtime: asynchronous name resolution and connects, all within
// `deadline` (a resolution that outlasts it is abandoned, not awaited). Await it from a
// strand. Returns a connected, blocking, close-on-exec socket.
asio::awaitable<std::expected<Fd, TcpError>> tcp_connect_async(std::string address, std::uint16_t port,
                                                               std::chrono::steady_clock::time_point deadline);

}  // namespace velmora::ssh
