#pragma once
// What the edit watcher reads of the local copy: its last-write time and size, and the
// SHA-256 of its whole content. Both block; the watcher runs them on the blocking pool
// (the stamp is one metadata read and runs in the task).
#include <array>
#include <cstdint>
#include <filesystem>

#include <velmora/base/error.h>

namespace velmora::edit {

using Digest = std::array<std::uint8_t, 32>;

struct FileStamp {
    std::int64_t modified_ns = 0;  // last-write time, nanoseconds since 1970
    std::uint64_t size = 0;
    bool operator==(const FileStamp&) const = default;
};

// Metadata of `path` itself (a link's own, never its target's); the system's text on failure.
ErrorOr<FileStamp> file_stamp(const std::filesystem::path& path);

// SHA-256 of the whole copy, opened as open_copy opens it (never through a link, only a
// regular file of this user) and read in chunks without holding it in memory; the
// system's text on failure.
ErrorOr<Digest> file_digest(const std::filesystem::path& path);

}  // namespace velmora::edit
