#pragma once
// A lock file held for as long as the object lives: the file is held with flock(LOCK_EX),
// so another process can tell a live owner from a stale one by trying to take it.
#include <filesystem>

#include "velmora/base/error.h"
#include "velmora/base/fd.h"

namespace velmora::platform {

class FileLock {
public:
    // Opens `path` for writing (created 0600 when absent, truncated when present, never
    // through a link) and takes the exclusive lock without waiting.
    static ErrorOr<FileLock> acquire(const std::filesystem::path& path);

    // Closes the file, which releases the lock.
    void release() { fd_.reset(); }

private:
    explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

enum class LockState {
    absent,   // no lock file
    free,     // the file exists and nobody holds its lock: its owner is gone
    held,     // a live process holds it
    unknown,  // it exists but cannot be opened (another user's, a link, ...)
};

// Looks at a lock file without creating it; a free lock is taken and let go at once.
LockState probe_lock(const std::filesystem::path& path);

}  // namespace velmora::platform
