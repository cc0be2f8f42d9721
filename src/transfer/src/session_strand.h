#pragma once
// Runs a whole transfer on its SFTP session's strand: the transfer's requests and reads then
// take no hop between threads each.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <velmora/sftp/session.h>

namespace velmora::transfer::detail {

template <typename T>
asio::awaitable<T> on_session_strand(const sftp::SftpSessionPtr& session, asio::awaitable<T> body) {
    auto spawned = asio::co_spawn(session->executor(), std::move(body), asio::use_awaitable);
    auto result = co_await std::move(spawned);
    co_return result;
}

}  // namespace velmora::transfer::detail
