#include "velmora/platform/folders.h"

#include <pwd.h>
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

ErrorOr<std::filesystem::path> edit_base_dir() {
    // XDG base directories ignore a relative value.
    if (const char* runtime = non_empty_env("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
        return std::filesystem::path(runtime);
    if (const char* cache = non_empty_env("XDG_CACHE_HOME"); cache && cache[0] == '/')
        return std::filesystem::path(cache);
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    return *home / ".cache";
}

}  // namespace velmora::platform
