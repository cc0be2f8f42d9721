/*
 * Filesystem steps for writing a download, built on open folder descriptors instead of repeated
 * full paths. The descriptor from open_parent can serve as the base for open_below, and the folder
 * that returns is where files are created, renamed and removed by bare name. Failures come back as
 * values made from errno or as a PlaceError kind; only remove_quietly drops them.
 */
#include "local_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "local_io.h"

namespace velmora::transfer::detail {

namespace {

std::unexpected<PlaceError> io_failure(int code) { return std::unexpected(PlaceError(os_error(code))); }

std::unexpected<PlaceError> blocked(PlaceError::Kind kind) { return std::unexpected(PlaceError(kind)); }

}  // namespace

IoResult<Fd> open_parent(const std::filesystem::path& target) {
    auto parent = target.parent_path();
    if (parent.empty()) parent = ".";
    // O_PATH yields a descriptor that serves as a base for the *at calls and needs no read
    // permission on the folder itself.
    Fd fd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(os_error(errno));
    return fd;
}

PlaceResult<Fd> open_below(int base, std::span<const std::string> names, bool create) {
    if (names.empty()) {
        // A duplicate, so the caller can close the result without closing `base`.
        Fd same(::fcntl(base, F_DUPFD_CLOEXEC, 0));
        if (!same) return io_failure(errno);
        return same;
    }
    Fd current;
    int at = base;
    for (const auto& name : names) {
        // EEXIST is let through whatever holds the name; the openat below decides whether it is a
        // real folder.
        if (create && ::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return io_failure(errno);
        Fd next(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            // Saved first, because fstatat may overwrite errno. The failed open alone does not
            // tell a link from a plain file, hence the second look.
            const int code = errno;
            struct stat st {};
            if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return blocked(PlaceError::Kind::link);
            return io_failure(code);
        }
        current = std::move(next);
        // `at` only borrows the descriptor owned by `current`, so it must follow every move.
        at = current.get();
    }
    return current;
}

std::filesystem::path without_trailing_slash(const std::filesystem::path& path) {
    // "/a/b/" has an empty filename and becomes "/a/b"; "/" has no relative part and is kept.
    if (path.filename().empty() && path.has_relative_path()) return path.parent_path();
    return path;
}

PlaceResult<Fd> create_exclusive(int dir, const std::string& name) {
    // One retry only: a name that is taken again right after our leftover went is someone
    // else's doing, and is left to them.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd) return fd;
        if (errno != EEXIST) return io_failure(errno);
        if (attempt > 0) break;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // The name vanished between the two calls, so the second attempt may succeed.
            if (errno == ENOENT) continue;
            return io_failure(errno);
        }
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) break;
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return io_failure(errno);
    }
    return blocked(PlaceError::Kind::in_the_way);
}

IoResult<void> rename_within(int dir, const std::string& from, const std::string& to) {
    if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) return std::unexpected(os_error(errno));
    return {};
}

void remove_quietly(int dir, const std::string& name) { ::unlinkat(dir, name.c_str(), 0); }

}  // namespace velmora::transfer::detail
