#include "velmora/transfer/file_commands.h"

#include <chrono>
#include <cstdio>

#include "velmora/transfer/connection_sessions.h"
#include "velmora/transfer/listing.h"
#include "velmora/transfer/texts.h"
#include <velmora/base/texts.h>

namespace velmora::transfer {

using namespace velmora::sftp;

namespace {

using Clock = std::chrono::steady_clock;

ErrorOr<void> as_text(const Result<void>& r, std::string_view path) {
    if (!r) return fail(sftp_path_error_text(r.error(), path));
    return {};
}

// A server of protocol version 3 answers a name that is taken only with "failure"; when the
// name `taken` is there, the user learns that instead. Other failures are those of `named`,
// the path the page sent.
asio::awaitable<ErrorOr<void>> unless_taken(SftpSessionPtr session, Result<void> done, std::string taken,
                                            std::string named) {
    if (!done && done.error().kind == SftpError::Kind::status && done.error().code == 4) {
        auto looking = session->lstat(taken);
        if (co_await std::move(looking)) co_return fail(texts::kNameTaken(taken));
    }
    co_return as_text(done, named);
}

std::uint64_t elapsed_ms(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

bool full_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path.find_first_not_of('/') == std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const auto part = path.substr(start, slash - start);
        if (part == "." || part == "..") return false;
        start = slash + 1;
    }
    return true;
}

std::string remove_tree_command(std::string_view path) { return "rm -rf -- " + shell_quote(path); }

std::string chmod_tree_command(std::uint32_t mode, std::string_view path) {
    char octal[16];
    std::snprintf(octal, sizeof octal, "%04o", mode & 07777);
    return std::string("chmod -R ") + octal + " -- " + shell_quote(path);
}

asio::awaitable<ErrorOr<FolderListing>> sftp_list(FileCommandContext ctx, std::uint32_t id,
                                                  std::optional<std::string> path) {
    const auto start = Clock::now();
    const auto shape = path_shape(path);
    auto connection = ssh::connection_by_id(*ctx.connections, id);
    if (!connection) co_return std::unexpected(connection.error());
    auto session = co_await browse_session(*connection, ctx.settings);
    if (!session) co_return std::unexpected(session.error());
    auto listing = co_await list_folder(*session, path);
    nlohmann::json shape_json = shape.to_json();
    if (!listing) {
        auto text = path ? sftp_path_error_text(listing.error(), *path) : sftp_error_text(listing.error());
        if (ctx.log)
            log::write_log_line(*ctx.log, "sftp", "list_err", std::nullopt, id,
                                {{"path", shape_json}, {"err", text}, {"ms", elapsed_ms(start)}});
        co_return fail(std::move(text));
    }
    if (ctx.log)
        log::write_log_line(*ctx.log, "sftp", "list_ok", std::nullopt, id,
                            {{"path", shape_json}, {"entries", listing->entries.size()}, {"ms", elapsed_ms(start)}});
    co_return std::move(*listing);
}

asio::awaitable<ErrorOr<void>> sftp_rename(FileCommandContext ctx, std::uint32_t id, std::string from, std::string to) {
    auto connection = ssh::connection_by_id(*ctx.connections, id);
    if (!connection) co_return std::unexpected(connection.error());
    auto session = co_await browse_session(*connection, ctx.settings);
    if (!session) co_return std::unexpected(session.error());
    auto renaming = (*session)->rename(from, to);
    auto renamed = co_await std::move(renaming);
    auto checking = unless_taken(*session, std::move(renamed), std::move(to), std::move(from));
    co_return co_await std::move(checking);
}

asio::awaitable<ErrorOr<void>> sftp_mkdir(FileCommandContext ctx, std::uint32_t id, std::string path) {
    auto connection = ssh::connection_by_id(*ctx.connections, id);
    if (!connection) co_return std::unexpected(connection.error());
    auto session = co_await browse_session(*connection, ctx.settings);
    if (!session) co_return std::unexpected(session.error());
    auto making = (*session)->mkdir(path, Attrs{});
    auto made = co_await std::move(making);
    auto checking = unless_taken(*session, std::move(made), path, path);
    co_return co_await std::move(checking);
}

asio::awaitable<ErrorOr<void>> sftp_delete(FileCommandContext ctx, std::uint32_t id, std::string path, bool is_dir,
                                           bool is_symlink) {
    auto connection = ssh::connection_by_id(*ctx.connections, id);
    if (!connection) co_return std::unexpected(connection.error());
    auto session = co_await browse_session(*connection, ctx.settings);
    if (!session) co_return std::unexpected(session.error());
    // A link is removed itself, never its target.
    if (is_symlink || !is_dir) co_return as_text(co_await (*session)->remove(path), path);
    auto removed = co_await (*session)->rmdir(path);
    if (removed) co_return ErrorOr<void>{};
    // Not empty (or not removable by RMDIR for any reason): through the shell, and only
    // for a full path without "." or ".." components.
    if (!full_path(path)) co_return fail(texts::kNotDeletedPath(path));
    // A folder that is not there is not there for rm -rf either, which would say nothing.
    if (removed.error().kind == SftpError::Kind::status && removed.error().code == kNoSuchFile)
        co_return as_text(removed, path);
    // Named before it is awaited (g++ 12, see velmora/base/deadline.h).
    auto removing = ssh::exec_command_async((*connection)->session, remove_tree_command(path), ctx.exec);
    auto done = co_await std::move(removing);
    if (!done) co_return fail(texts::kFolderNotDeleted(done.error().message));
    // An account that runs only its SFTP server for every command (ForceCommand
    // internal-sftp) reports success and deletes nothing: the folder must be gone.
    auto looking = (*session)->lstat(path);
    auto still = co_await std::move(looking);
    if (still) co_return fail(texts::kFolderNotDeleted(texts::kNoCommands()));
    co_return ErrorOr<void>{};
}

asio::awaitable<ErrorOr<void>> sftp_chmod(FileCommandContext ctx, std::uint32_t id, std::string path,
                                          std::uint32_t mode, bool recursive) {
    auto connection = ssh::connection_by_id(*ctx.connections, id);
    if (!connection) co_return std::unexpected(connection.error());
    if (!recursive) {
        auto session = co_await browse_session(*connection, ctx.settings);
        if (!session) co_return std::unexpected(session.error());
        Attrs attrs;
        attrs.permissions = mode & 07777;
        co_return as_text(co_await (*session)->setstat(path, attrs), path);
    }
    if (!full_path(path)) co_return fail(texts::kNotChangedPath(path));
    auto changing = ssh::exec_command_async((*connection)->session, chmod_tree_command(mode, path), ctx.exec);
    auto done = co_await std::move(changing);
    if (!done) co_return fail(texts::kRightsNotChanged(done.error().message));
    // An account that runs only its SFTP server for every command reports success and
    // changes nothing: the folder itself must carry the new mode. Such an account always
    // offers SFTP; a server without it ran the command itself, and its success stands.
    auto session = co_await browse_session(*connection, ctx.settings);
    if (!session) co_return ErrorOr<void>{};
    auto looking = (*session)->stat(path);
    auto now = co_await std::move(looking);
    if (now && now->permissions && (*now->permissions & 07777) != (mode & 07777))
        co_return fail(texts::kRightsNotChanged(texts::kNoCommands()));
    co_return ErrorOr<void>{};
}

}  // namespace velmora::transfer
