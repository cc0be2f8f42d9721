#pragma once
// The file manager's commands on a connection: the listing (with its event-log records)
// and the changes (rename, make folder, delete, change permissions). Each looks the
// connection up, takes its browse session, and answers with one text on failure.
// Deleting a folder with content and changing permissions recursively go through one
// remote command line each, in the safe form: the path single-quoted after "--", and only
// a full path (absolute, not the root) without any "." or ".." component.
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <velmora/base/error.h>
#include <velmora/log/event_log.h>
#include <velmora/ssh/connection_table.h>
#include <velmora/ssh/exec.h>

#include "velmora/transfer/listing.h"
#include "velmora/sftp/session.h"

namespace velmora::transfer {

struct FileCommandContext {
    ssh::ConnectionTablePtr connections;
    log::EventLogPtr log;  // may be null
    sftp::ClientSettings settings;
    ssh::ExecLimits exec;
};

// The FolderListing; writes "sftp"/"list_ok" or "list_err" once the browse session was at
// hand.
asio::awaitable<ErrorOr<FolderListing>> sftp_list(FileCommandContext ctx, std::uint32_t id,
                                                  std::optional<std::string> path);
asio::awaitable<ErrorOr<void>> sftp_rename(FileCommandContext ctx, std::uint32_t id, std::string from, std::string to);
asio::awaitable<ErrorOr<void>> sftp_mkdir(FileCommandContext ctx, std::uint32_t id, std::string path);
asio::awaitable<ErrorOr<void>> sftp_delete(FileCommandContext ctx, std::uint32_t id, std::string path, bool is_dir,
                                           bool is_symlink);
asio::awaitable<ErrorOr<void>> sftp_chmod(FileCommandContext ctx, std::uint32_t id, std::string path,
                                          std::uint32_t mode, bool recursive);

// True when `path` may reach a remote command line: not empty, begins with "/", is not
// only slashes, and has no "." or ".." component.
bool full_path(std::string_view path);

// The two command lines.
std::string remove_tree_command(std::string_view path);                     // rm -rf -- '<path>'
std::string chmod_tree_command(std::uint32_t mode, std::string_view path);  // chmod -R 0755 -- '<path>'

}  // namespace velmora::transfer
