// The file manager's commands, uploads and downloads. The file-manager commands run as
// coroutines on the asynchronous runtime (the SFTP library words their failures); uploads
// and downloads are not part of this build yet and fail with one text after decoding.
#include <asio/co_spawn.hpp>

#include "commands.h"
#include "velmora/app/app_state.h"
#include "velmora/log/fatal.h"
#include "velmora/sftp/file_commands.h"

namespace velmora::app::commands {

namespace {

sftp::FileCommandContext context(Call& call) {
    return sftp::FileCommandContext{call.state().connections, call.state().log, {}, {}};
}

// Starts `task` on the runtime and answers the call with its result; an escaping
// exception is recorded and fails the call like any other body's.
template <typename T, typename Answer>
void run_task(Call& call, asio::awaitable<ErrorOr<T>> task, Answer answer) {
    asio::co_spawn(call.runtime().io(), std::move(task),
                   [keep = call.shared_from_this(), answer](std::exception_ptr e, ErrorOr<T> result) mutable {
                       run_guarded(*keep, [&](Call& c) {
                           if (e) std::rethrow_exception(e);
                           if (!result) return c.reject(result.error());
                           answer(c, std::move(result));
                       });
                   });
}

void answer_null(Call& c, ErrorOr<void>) { c.resolve(nullptr); }

}  // namespace

void sftp_list(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(path, call.opt_text("path"));
    run_task(call, sftp::sftp_list(context(call), id, path), [](Call& c, ErrorOr<nlohmann::ordered_json> listing) {
        c.resolve(nlohmann::json::parse(
            listing->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
    });
}

void sftp_rename(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(from, call.text("from"));
    VELMORA_DECODE(to, call.text("to"));
    run_task(call, sftp::sftp_rename(context(call), id, from, to), answer_null);
}

void sftp_mkdir(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(path, call.text("path"));
    run_task(call, sftp::sftp_mkdir(context(call), id, path), answer_null);
}

void sftp_delete(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(path, call.text("path"));
    VELMORA_DECODE(is_dir, call.boolean("isDir"));
    VELMORA_DECODE(is_symlink, call.opt_boolean("isSymlink"));
    run_task(call, sftp::sftp_delete(context(call), id, path, is_dir, is_symlink.value_or(false)), answer_null);
}

void sftp_chmod(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(path, call.text("path"));
    VELMORA_DECODE(mode, call.u32("mode"));
    VELMORA_DECODE(recursive, call.boolean("recursive"));
    run_task(call, sftp::sftp_chmod(context(call), id, path, mode, recursive), answer_null);
}

void sftp_upload(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(transfer, call.u32("transfer"));
    VELMORA_DECODE(local, call.path("local"));
    VELMORA_DECODE(remote, call.text("remote"));
    VELMORA_DECODE(on_progress, call.channel("onProgress"));
    call.reject(kNotAvailable);
}

void sftp_download(Call& call) {
    VELMORA_DECODE(id, call.u32("id"));
    VELMORA_DECODE(transfer, call.u32("transfer"));
    VELMORA_DECODE(remote, call.text("remote"));
    VELMORA_DECODE(local, call.path("local"));
    VELMORA_DECODE(on_progress, call.channel("onProgress"));
    call.reject(kNotAvailable);
}

}  // namespace velmora::app::commands
