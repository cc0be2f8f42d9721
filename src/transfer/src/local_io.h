#pragma once
// Local file-system calls of the transfers, each run on the blocking pool; failures are
// I/O errors with the system's text.
#include <cerrno>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <velmora/base/deadline.h>
#include <velmora/base/texts.h>
#include <velmora/platform/os_error.h>

#include <velmora/sftp/file.h>

#include "velmora/transfer/texts.h"

namespace velmora::transfer::detail {

inline IoError os_error(int code) { return IoError{IoError::Kind::other, platform::os_error_text(code)}; }

// What a hop to the blocking pool ends with when the pool no longer runs its work (the
// program is ending); the user reads it inside a transfer's own text.
inline IoError pool_stopped() { return IoError{IoError::Kind::other, texts::kWorkEndedEarly()}; }

// Runs `fn` (returning IoResult<T>) on the blocking pool.
template <typename F>
auto on_blocking(asio::thread_pool& pool, F fn) -> asio::awaitable<decltype(fn())> {
    using R = decltype(fn());
    auto op = on_pool(pool, std::move(fn));
    auto outcome = co_await std::move(op);
    if (!outcome) co_return R(std::unexpected(pool_stopped()));
    co_return std::move(*outcome);
}

}  // namespace velmora::transfer::detail
