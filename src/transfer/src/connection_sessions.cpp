#include "velmora/transfer/connection_sessions.h"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "channel_job.h"
#include "client_thread.h"
#include "velmora/transfer/texts.h"

namespace velmora::transfer {

using namespace velmora::sftp;

namespace {

asio::awaitable<ErrorOr<SftpSessionPtr>> get_or_open(ssh::ConnectionPtr connection, SftpSlot& slot,
                                                     ClientSettings settings) {
    // Named before the await (the await rule in deadline.h): this closure holds the connection.
    SftpSlot::Opener open = [connection, settings]() { return open_sftp(connection->session, settings); };
    auto opening = slot.get_or_open(std::move(open));
    auto result = co_await std::move(opening);
    co_return result;
}

}  // namespace

asio::awaitable<ErrorOr<SftpSessionPtr>> open_sftp(ssh::SessionPtr session, ClientSettings settings) {
    const auto executor = co_await asio::this_coro::executor;
    // The channel opening has no time limit of its own (the version exchange that follows
    // has the opening time-out); it ends when the session does. On a strand of its own:
    // the boundary's answer and its cancellation must not race (velmora/base/foreign_op.h).
    auto opening = session->call_answering<ErrorOr<Fd>>(
        [](ssh::SessionCore& core, Once<Outcome<ErrorOr<Fd>>> answer) {
            core.add_job(make_channel_job([answer](ErrorOr<Fd> end) { answer(std::move(end)); }));
        },
        ssh::Clock::time_point::max());
    auto on_strand = asio::co_spawn(asio::make_strand(executor), std::move(opening), asio::use_awaitable);
    auto opened = co_await std::move(on_strand);
    // Not run (the session had ended or its thread stopped) or dropped unanswered.
    if (!opened) co_return fail("Disconnected");
    if (!*opened) co_return std::unexpected(opened->error());
    const int fd = (*opened)->release();  // the stream takes it over
    auto thread = ClientThread::start();
    const auto own = thread->executor();
    auto client = SftpSession::start(own, make_fd_stream(own, fd, fd), settings, std::move(thread));
    auto ready = co_await client->open();
    if (!ready) {
        client->shutdown();
        co_return fail(sftp_error_text(ready.error()));
    }
    co_return client;
}

asio::awaitable<ErrorOr<SftpSessionPtr>> browse_session(ssh::ConnectionPtr connection, ClientSettings settings) {
    auto slots = connection->attached.get<ConnectionSftp>();
    co_return co_await get_or_open(std::move(connection), slots->browse, settings);
}

asio::awaitable<ErrorOr<SftpSessionPtr>> transfer_session(ssh::ConnectionPtr connection, ClientSettings settings) {
    auto slots = connection->attached.get<ConnectionSftp>();
    co_return co_await get_or_open(std::move(connection), slots->transfer, settings);
}

}  // namespace velmora::transfer
