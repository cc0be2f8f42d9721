#include "velmora/edit/edit_copy.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <velmora/base/hex.h>
#include <velmora/platform/os_error.h>
#include <velmora/platform/private_folder.h>

namespace velmora::edit {

std::string edit_file_name(std::string_view remote) {
    const auto slash = remote.rfind('/');
    if (slash == std::string_view::npos) return std::string(remote);
    return std::string(remote.substr(slash + 1));
}

std::string hash_folder_name(std::string_view remote) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(remote.data()), remote.size(), digest);
    return hex_lower({digest, 8});
}

std::filesystem::path tab_folder(const std::filesystem::path& edit_dir, std::uint32_t tab) {
    return edit_dir / ("tab-" + std::to_string(tab));
}

std::filesystem::path copy_folder(const std::filesystem::path& edit_dir, std::uint32_t tab, std::string_view remote) {
    return tab_folder(edit_dir, tab) / hash_folder_name(remote);
}

ErrorOr<std::filesystem::path> make_copy_folder(const std::filesystem::path& edit_dir, std::uint32_t tab,
                                                std::string_view remote) {
    // Each level is made and opened relative to the one above it, so no level is reached
    // through a path that could be redirected after its check.
    auto top = platform::open_private_folder(AT_FDCWD, edit_dir, edit_dir, false);
    if (!top) return std::unexpected(top.error());
    const auto tab_path = tab_folder(edit_dir, tab);
    auto tab_level = platform::open_private_folder(top->get(), tab_path.filename(), tab_path, true);
    if (!tab_level) return std::unexpected(tab_level.error());
    const auto folder = copy_folder(edit_dir, tab, remote);
    auto hash_level = platform::open_private_folder(tab_level->get(), folder.filename(), folder, true);
    if (!hash_level) return std::unexpected(hash_level.error());
    return folder;
}

ErrorOr<Fd> open_copy(const std::filesystem::path& copy) {
    Fd fd(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fail(platform::os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(platform::os_error_text(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return fail(platform::os_error_text(EINVAL));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

ErrorOr<void> make_copy_private(const std::filesystem::path& copy) {
    auto fd = open_copy(copy);
    if (!fd) return std::unexpected(fd.error());
    if (::fchmod(fd->get(), 0600) != 0) return fail(platform::os_error_text(errno));
    return {};
}

}  // namespace velmora::edit
