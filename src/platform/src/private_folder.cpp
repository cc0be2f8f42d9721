#include "velmora/platform/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "velmora/platform/os_error.h"
#include <velmora/base/texts.h>

namespace velmora::platform {
namespace {

std::unexpected<Error> not_creatable(const std::filesystem::path& shown, int error) {
    return fail(texts::kNotCreatable(shown.string(), os_error_text(error)));
}

// Makes every missing level of `path`, each new one with mode 0700; existing levels stay as
// they are (the last one is checked by the caller).
ErrorOr<void> make_missing_levels(const std::filesystem::path& path) {
    std::filesystem::path level;
    for (const auto& part : path) {
        level /= part;
        if (level == level.root_path()) continue;
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return not_creatable(level, errno);
    }
    return {};
}

}  // namespace

ErrorOr<Fd> open_private_folder(int parent, const std::filesystem::path& name, const std::filesystem::path& shown,
                                bool create) {
    if (create && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return not_creatable(shown, errno);
    Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // A link where a level belongs fails here (ENOTDIR: O_DIRECTORY without following).
        return not_creatable(shown, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return not_creatable(shown, errno);
    if (st.st_uid != ::geteuid()) return fail(texts::kNotOwnedAlone(shown.string()));
    // Ours, so only we (or the administrator) widened it; narrowing it keeps others out.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return not_creatable(shown, errno);
    return fd;
}

ErrorOr<std::filesystem::path> make_private_folder(const std::filesystem::path& base, std::string_view prefix) {
    if (auto made = make_missing_levels(base); !made) return std::unexpected(made.error());
    {
        // The folder the base names, links followed: a linked cache folder is common, and
        // what matters is that nobody else can add, rename or remove entries in it.
        Fd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) return not_creatable(base, errno);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return not_creatable(base, errno);
        if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return fail(texts::kNotOwnedAlone(base.string()));
    }
    // mkdtemp makes the folder itself ours alone (0700) under a name nobody could take first.
    const std::filesystem::path named = base / (std::string(prefix) + "XXXXXX");
    std::string pattern = named.string();
    if (::mkdtemp(pattern.data()) == nullptr) return not_creatable(named, errno);
    return std::filesystem::path(pattern);
}

}  // namespace velmora::platform
