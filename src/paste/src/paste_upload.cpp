#include "velmora/paste/paste_upload.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <velmora/sftp/file.h>

#include "velmora/paste/names.h"
#include "velmora/paste/paste_folder.h"
#include <velmora/base/texts.h>

namespace velmora::paste {

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds span) {
    asio::steady_timer timer(co_await asio::this_coro::executor, span);
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await std::move(wait);
}

asio::awaitable<void> remove_quietly(const sftp::SftpSessionPtr& session, std::string path) {
    auto removing = session->remove(std::move(path));
    (void)co_await std::move(removing);
}

}  // namespace

asio::awaitable<transfer::TransferResult<std::string>> paste_upload(asio::thread_pool& blocking,
                                                                    sftp::SftpSessionPtr session, std::string dir,
                                                                    std::string name, int fd, std::uint64_t total,
                                                                    transfer::ProgressSink* progress,
                                                                    CancelFlag cancel) {
    if (auto refusal = name_refusal(name)) co_return fail(*refusal);
    auto preparing = prepare_paste_folder(session, dir);
    auto folder = co_await std::move(preparing);
    if (!folder) co_return std::unexpected(folder.error());
    const StemExt parts = split_name(name);

    std::uint32_t n = 1;
    for (;;) {
        const std::string candidate = candidate_path(*folder, name, parts, n);
        ++n;
        auto stat = session->stat(candidate);
        if (auto taken = co_await std::move(stat)) continue;  // something has that name
        const std::string temp = candidate + ".part";

        auto opening = sftp::RemoteFile::open(session, temp,
                                              sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive);
        auto opened = co_await std::move(opening);
        if (!opened) {
            // The ".part" of this candidate may belong to another paste, or be left over.
            auto first_stat = session->stat(temp);
            auto first = co_await std::move(first_stat);
            if (!first) {
                co_return fail(texts::kNoFileIn(*folder, transfer::sftp_error_text(opened.error())));
            }
            co_await pause(kPartSettle);
            auto second_stat = session->stat(temp);
            auto second = co_await std::move(second_stat);
            if (!second) {
                --n;  // gone: look at the same candidate again
                continue;
            }
            if (second->size == first->size) {
                // Left over: clear it and take the same candidate; when that fails, move on.
                auto removing = session->remove(temp);
                if (auto removed = co_await std::move(removing)) --n;
            }
            continue;  // grown: another paste is writing it
        }

        auto copying = transfer::copy_to_remote(blocking, fd, *opened, total, 0, progress, cancel);
        auto copied = co_await std::move(copying);
        if (!copied) {
            co_await remove_quietly(session, temp);
            co_return std::unexpected(transfer::failure_of(copied.error()));
        }
        auto renaming = session->rename(temp, candidate);
        auto renamed = co_await std::move(renaming);
        if (!renamed) {
            co_await remove_quietly(session, temp);
            co_return std::unexpected(transfer::failure_of(renamed.error()));
        }
        co_return candidate;
    }
}

}  // namespace velmora::paste
