// The framework's path resolver: the user's home folder and the per-user data folder.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "velmora/framework/app.h"

namespace velmora::framework {

ErrorOr<std::filesystem::path> AppHandle::home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return std::filesystem::path(found->pw_dir);
    }
    return fail("Kein Benutzerordner gefunden.");
}

ErrorOr<std::filesystem::path> AppHandle::app_data_dir() const {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        auto home = home_dir();
        if (!home) return std::unexpected(home.error());
        base = *home / ".local" / "share";
    }
    return base / context().identifier;
}

}  // namespace velmora::framework
