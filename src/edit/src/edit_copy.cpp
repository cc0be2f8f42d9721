#include "velmora/edit/edit_copy.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <cerrno>

#include <velmora/base/hex.h>
#include <velmora/platform/os_error.h>
#include <velmora/base/texts.h>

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

ErrorOr<void> create_copy_folder(const std::filesystem::path& folder) {
    std::filesystem::path level;
    for (const auto& part : folder) {
        level /= part;
        if (level == level.root_path()) continue;
        if (::mkdir(level.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return fail(texts::kNotCreatable(folder.string(), platform::os_error_text(errno)));
    }
    // A level that exists as something other than a folder fails here.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return fail(texts::kNotCreatable(folder.string(), platform::os_error_text(errno)));
    if (!S_ISDIR(st.st_mode)) return fail(texts::kNotCreatable(folder.string(), platform::os_error_text(ENOTDIR)));
    return {};
}

ErrorOr<void> make_copy_private(const std::filesystem::path& copy) {
    if (::chmod(copy.c_str(), 0600) != 0) return fail(platform::os_error_text(errno));
    return {};
}

}  // namespace velmora::edit
