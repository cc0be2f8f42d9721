#include "velmora/paste/paste_folder.h"

#include <velmora/base/utf8.h>
#include <velmora/transfer/texts.h>
#include <velmora/base/texts.h>

namespace velmora::paste {

std::string paste_folder_path(std::string_view dir) {
    const std::string_view trimmed = utf8::trim_space(dir);
    if (trimmed.empty() || trimmed == "~") return ".";
    if (trimmed.starts_with("~/")) return std::string(trimmed.substr(2));
    return std::string(trimmed);
}

std::vector<std::string> folder_levels(std::string_view path) {
    std::vector<std::string> levels;
    for (std::size_t pos = 0; pos <= path.size(); ++pos) {
        if (pos < path.size() && path[pos] != '/') continue;
        if (pos == 0) continue;  // the empty prefix before a leading "/"
        levels.emplace_back(path.substr(0, pos));
    }
    return levels;
}

asio::awaitable<ErrorOr<std::string>> prepare_paste_folder(sftp::SftpSessionPtr session, std::string dir) {
    const std::string path = paste_folder_path(dir);
    for (const std::string& level : folder_levels(path)) {
        auto stat = session->stat(level);
        auto found = co_await std::move(stat);
        if (found) continue;  // whatever it is, it is left alone
        auto mkdir = session->mkdir(level, sftp::Attrs{});
        auto made = co_await std::move(mkdir);
        if (!made) {
            co_return fail(texts::kFolderNotCreated(level, transfer::sftp_error_text(made.error())));
        }
    }
    auto realpath = session->realpath(path);
    auto resolved = co_await std::move(realpath);
    if (!resolved) co_return fail(transfer::sftp_error_text(resolved.error()));
    std::string folder = std::move(*resolved);
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    co_return folder;
}

}  // namespace velmora::paste
