/*
 * Locates the user's SSH folder and derives paths from it; without a home folder ssh_dir() fails,
 * while expand_home() returns its input unchanged.
 */
#include "velmora/keys/ssh_dir.h"

#include <cstdlib>

#include "velmora/platform/folders.h"

namespace velmora::keys {

ErrorOr<std::filesystem::path> ssh_dir() {
    if (const char* dir = std::getenv("VELMORA_SSH_DIR")) return std::filesystem::path(dir);
    auto home = platform::home_dir();
    if (!home || home->empty()) return fail("Kein Benutzerordner gefunden.");
    return *home / ".ssh";
}

std::filesystem::path expand_home(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // "~/x" is expanded, but a lone "~" and "~name/x" come back as written.
    if (text.size() <= 1 || text[0] != '~' || (text[1] != '/' && text[1] != '\\')) return path;
    auto home = platform::home_dir();
    if (!home || home->empty()) return path;
    return *home / text.substr(2);
}

std::filesystem::path pub_path(const std::filesystem::path& path) {
    // Appends to the whole name, so "id.key" gives "id.key.pub"; replacing the extension would
    // give "id.pub".
    return std::filesystem::path(path.native() + ".pub");
}

}  // namespace velmora::keys
