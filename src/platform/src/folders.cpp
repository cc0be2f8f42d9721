#include "velmora/platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "velmora/platform/os_error.h"
#include <velmora/base/texts.h>

namespace velmora::platform {
namespace {

const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

}  // namespace

ErrorOr<std::filesystem::path> home_dir() {
    if (const char* home = non_empty_env("HOME")) return std::filesystem::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0) return fail(os_error_text(rc));
    if (!found || !found->pw_dir || !*found->pw_dir) return fail(texts::kHomeFolderUnknown());
    return std::filesystem::path(found->pw_dir);
}

ErrorOr<std::filesystem::path> app_data_dir(std::string_view identifier) {
    // XDG base directories ignore a relative value.
    if (const char* xdg = non_empty_env("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        return std::filesystem::path(xdg) / identifier;
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    return *home / ".local" / "share" / identifier;
}

std::filesystem::path temp_dir() {
    if (const char* runtime = non_empty_env("XDG_RUNTIME_DIR")) return runtime;
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : tmp;
}

ErrorOr<void> create_private_dir(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return fail(os_error_text(ec.value()));
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
    if (st.st_uid != ::geteuid()) return fail(os_error_text(EPERM));
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return fail(os_error_text(errno));
    return {};
}

}  // namespace velmora::platform
