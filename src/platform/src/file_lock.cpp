#include "velmora/platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "velmora/platform/os_error.h"

namespace velmora::platform {

ErrorOr<FileLock> FileLock::acquire(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(os_error_text(errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(os_error_text(errno));
    return FileLock(std::move(fd));
}

LockState probe_lock(const std::filesystem::path& path) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? LockState::absent : LockState::unknown;
    // Closing `fd` also lets go of a lock taken here.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? LockState::held : LockState::unknown;
    return LockState::free;
}

}  // namespace velmora::platform
