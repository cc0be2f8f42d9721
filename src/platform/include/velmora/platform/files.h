#pragma once
// Whole-file reads and durable file writes.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "velmora/base/error.h"

namespace velmora::platform {

// The whole file (links followed), or the errno of the failure.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// Flushes an open file, or a folder's entries, to the disk. Errors carry the system's text.
ErrorOr<void> sync_fd(int fd);
ErrorOr<void> sync_folder(const std::filesystem::path& folder);

// The sibling a whole-file save writes first: the target's extension replaced by "tmp",
// ".tmp" appended to a name without one (store.json -> store.tmp, known_hosts ->
// known_hosts.tmp).
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// Replaces `target` with `bytes` so that it is at every moment either the old or the new
// complete file: writes the temporary sibling (mode 0600, never through a link), flushes
// it, renames it over the target and flushes the folder. Saves of one target are serialised
// by a process-wide lock per target path. The temporary file stays after a failure and is
// overwritten by the next save. Errors carry the system's text, unworded.
ErrorOr<void> save_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace velmora::platform
