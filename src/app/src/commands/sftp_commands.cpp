// The file manager's commands, uploads and downloads. They run as coroutines on the
// asynchronous runtime; the SFTP library words their failures. Uploads and downloads take
// their transfer's cancel flag first and give it back last, then write one log record.
#include <chrono>
#include <functional>

#include "commands.h"
#include "run_task.h"
#include "velmora/app/app_state.h"
#include "velmora/log/fatal.h"
#include "velmora/transfer/connection_sessions.h"
#include "velmora/transfer/download.h"
#include "velmora/transfer/file_commands.h"
#include "velmora/transfer/release_memory.h"
#include "velmora/transfer/upload.h"

namespace velmora::app::commands {

namespace {

transfer::FileCommandContext context(Call& call) {
    return transfer::FileCommandContext{call.state().connections, call.state().log, {}, {}};
}

void answer_null(Call& c, ErrorOr<void>) { c.resolve(nullptr); }

void answer_summary(Call& c, ErrorOr<transfer::TransferSummary> summary) { c.resolve(summary->to_json()); }

using Clock = std::chrono::steady_clock;

// The listing; after a failure (a folder read beyond its bounds lets go of a lot) the
// allocator's free pages go back to the system.
asio::awaitable<ErrorOr<transfer::FolderListing>> list_and_release(transfer::FileCommandContext ctx, std::uint32_t id,
                                                                   std::optional<std::string> path,
                                                                   asio::thread_pool& blocking) {
    auto listing = co_await transfer::sftp_list(std::move(ctx), id, std::move(path));
    if (!listing) transfer::release_free_memory(blocking);
    co_return listing;
}

std::uint64_t elapsed_ms(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// What an upload or a download does with its session once the connection's transfer
// session is at hand.
using TransferBody = std::function<asio::awaitable<transfer::TransferResult<transfer::TransferSummary>>(
    sftp::SftpSessionPtr, transfer::ProgressSink*, CancelFlag)>;

// The frame both transfer commands share: cancel flag, connection, transfer session, the
// body, the end of the transfer, one log record ("{kind}_ok" or "{kind}_err").
asio::awaitable<ErrorOr<transfer::TransferSummary>> run_transfer(std::shared_ptr<AppState> keep, std::string kind,
                                                                 std::uint32_t id, std::uint32_t transfer,
                                                                 ChannelPtr on_progress, TransferBody body) {
    const auto start = Clock::now();
    AppState& state = *keep;
    auto cancel = cancel_flag(state, transfer);
    ErrorOr<transfer::TransferSummary> outcome = fail("");
    auto connection = ssh::connection_by_id(*state.connections, id);
    if (!connection) {
        outcome = std::unexpected(connection.error());
    } else {
        auto opening = transfer::transfer_session(*connection);
        auto session = co_await std::move(opening);
        if (!session) {
            outcome = std::unexpected(session.error());
        } else {
            transfer::ProgressSink sink{on_progress};
            auto running = body(*session, &sink, cancel);
            auto ran = co_await std::move(running);
            outcome = transfer::in_words(std::move(ran));
        }
        connection->reset();
    }
    end_transfer(state, transfer);
    if (state.log) {
        if (outcome)
            log::write_log_line(*state.log, "sftp", kind + "_ok", std::nullopt, id,
                                {{"files", outcome->files},
                                 {"ms", elapsed_ms(start)},
                                 {"skipped", outcome->skipped},
                                 {"transfer", transfer}});
        else
            log::write_log_line(*state.log, "sftp", kind + "_err", std::nullopt, id,
                                {{"err", outcome.error().message}, {"ms", elapsed_ms(start)}, {"transfer", transfer}});
    }
    co_return outcome;
}

}  // namespace

void sftp_list(Call& call, sftp_list_args& args) {
    auto& [id, path] = args;
    auto& blocking = call.runtime().blocking();
    run_task(call, list_and_release(context(call), id, path, blocking),
             [&blocking](Call& c, ErrorOr<transfer::FolderListing> listing) {
                 // Written as text and let go before the answer leaves: a large folder
                 // costs its text once, not a document of it as well.
                 std::string text = listing->to_json_text();
                 const std::size_t entries = listing->entries.size();
                 listing = fail("");
                 c.resolve_text(std::move(text));
                 if (entries >= transfer::kReleaseAfterEntries) transfer::release_free_memory(blocking);
             });
}

void sftp_rename(Call& call, sftp_rename_args& args) {
    auto& [id, from, to] = args;
    run_task(call, transfer::sftp_rename(context(call), id, from, to), answer_null);
}

void sftp_mkdir(Call& call, sftp_mkdir_args& args) {
    auto& [id, path] = args;
    run_task(call, transfer::sftp_mkdir(context(call), id, path), answer_null);
}

void sftp_delete(Call& call, sftp_delete_args& args) {
    auto& [id, path, is_dir, is_symlink] = args;
    run_task(call, transfer::sftp_delete(context(call), id, path, is_dir, is_symlink.value_or(false)), answer_null);
}

void sftp_chmod(Call& call, sftp_chmod_args& args) {
    auto& [id, path, mode, recursive] = args;
    run_task(call, transfer::sftp_chmod(context(call), id, path, mode, recursive), answer_null);
}

void sftp_upload(Call& call, sftp_upload_args& args) {
    auto& [id, transfer, local, remote, on_progress] = args;
    auto& blocking = call.runtime().blocking();
    TransferBody body = [&blocking, local, remote](sftp::SftpSessionPtr session, transfer::ProgressSink* sink,
                                                   CancelFlag cancel) {
        return transfer::upload_path(blocking, std::move(session), local, remote, sink, std::move(cancel));
    };
    run_task(call, run_transfer(call.shared_state(), "upload", id, transfer, on_progress, std::move(body)),
             answer_summary);
}

void sftp_download(Call& call, sftp_download_args& args) {
    auto& [id, transfer, remote, local, on_progress] = args;
    auto& blocking = call.runtime().blocking();
    TransferBody body = [&blocking, local, remote](sftp::SftpSessionPtr session, transfer::ProgressSink* sink,
                                                   CancelFlag cancel) {
        return transfer::download_path(blocking, std::move(session), remote, local, sink, std::move(cancel));
    };
    run_task(call, run_transfer(call.shared_state(), "download", id, transfer, on_progress, std::move(body)),
             answer_summary);
}

}  // namespace velmora::app::commands
