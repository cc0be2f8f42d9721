#include "velmora/sftp/connection_sessions.h"

#include <unistd.h>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "channel_job.h"
#include "velmora/sftp/texts.h"

namespace velmora::sftp {

namespace {

using Opened = asio::experimental::concurrent_channel<void(std::error_code, ErrorOr<int>)>;

// Answers the opening exactly once: with the job's result, or with "Disconnected" when the
// work is dropped unrun (the session's thread has stopped). A descriptor nobody takes any
// more (the waiting task was abandoned) is closed.
struct OpenAnswer {
    std::shared_ptr<Opened> channel;
    bool answered = false;
    void operator()(ErrorOr<int> result) {
        answered = true;
        const int fd = result ? *result : -1;
        if (!channel->try_send(std::error_code{}, std::move(result)) && fd >= 0) ::close(fd);
    }
    ~OpenAnswer() {
        if (!answered) channel->try_send(std::error_code{}, fail("Disconnected"));
    }
};

asio::awaitable<ErrorOr<SftpSessionPtr>> get_or_open(ssh::ConnectionPtr connection, ssh::SftpSlot& slot,
                                                     ClientSettings settings) {
    // Named, not a temporary of the co_await expression: g++ 12 may destroy such
    // temporaries twice, which for this closure would release the connection twice.
    ssh::SftpSlot::Opener open = [connection, settings]() { return open_sftp(connection->session, settings); };
    auto opening = slot.get_or_open(std::move(open));
    auto result = co_await std::move(opening);
    co_return result;
}

}  // namespace

asio::awaitable<ErrorOr<SftpSessionPtr>> open_sftp(ssh::SessionPtr session, ClientSettings settings) {
    const auto executor = co_await asio::this_coro::executor;
    auto opened = std::make_shared<Opened>(executor, 1);
    auto answer = std::make_shared<OpenAnswer>();
    answer->channel = opened;
    session->post([answer](ssh::SessionCore& core) {
        core.add_job(make_channel_job([answer](ErrorOr<int> result) { (*answer)(std::move(result)); }));
    });
    answer.reset();  // the posted work (or its destruction) answers now
    auto fd = co_await opened->async_receive(asio::use_awaitable);
    if (!fd) co_return std::unexpected(fd.error());
    auto client = SftpSession::start(executor, make_fd_stream(executor, *fd, *fd), settings);
    auto ready = co_await client->open();
    if (!ready) {
        client->shutdown();
        co_return fail(sftp_error_text(ready.error()));
    }
    co_return client;
}

asio::awaitable<ErrorOr<SftpSessionPtr>> browse_session(ssh::ConnectionPtr connection, ClientSettings settings) {
    auto& slot = connection->sftp_browse;
    co_return co_await get_or_open(std::move(connection), slot, settings);
}

asio::awaitable<ErrorOr<SftpSessionPtr>> transfer_session(ssh::ConnectionPtr connection, ClientSettings settings) {
    auto& slot = connection->sftp_transfer;
    co_return co_await get_or_open(std::move(connection), slot, settings);
}

}  // namespace velmora::sftp
