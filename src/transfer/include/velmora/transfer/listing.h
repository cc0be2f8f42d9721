#pragma once
// The folder listing of the file manager: the resolved path, the entries with kind, link
// target, size, time and permission bits (folders first, then by the full Unicode lower
// case of the name, stable), the disk space and the folder's own mode; and the shape of a
// requested path, which the event log carries instead of the path.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "velmora/sftp/session.h"

namespace velmora::transfer {

struct FileEntry {
    std::string name;
    bool is_dir = false;
    bool is_symlink = false;
    std::optional<std::string> link_target;
    std::uint64_t size = 0;
    std::uint32_t modified = 0;
    std::optional<std::uint32_t> permissions;
    nlohmann::ordered_json to_json() const;
};

struct DiskSpace {
    std::uint64_t free = 0;
    std::uint64_t total = 0;
};

struct FolderListing {
    std::string path;
    std::vector<FileEntry> entries;
    std::optional<DiskSpace> disk;
    std::optional<std::uint32_t> mode;
    nlohmann::ordered_json to_json() const;
    // The same as compact JSON text, written entry by entry: a large folder's answer costs
    // its text, not a JSON document of it.
    std::string to_json_text() const;
};

struct PathShape {
    std::uint32_t depth = 0;
    bool is_root = false;
    bool is_home = false;
    std::string ext;
    nlohmann::ordered_json to_json() const;
};

// The shape of the requested path (null counts as "~"), trimmed of Unicode white space.
PathShape path_shape(const std::optional<std::string>& path);

// What REALPATH is asked for: null and "~" give ".", "~/x" gives "x", anything else as is.
std::string realpath_argument(const std::optional<std::string>& path);

// The full Unicode lower case of a name (ICU's root locale).
std::string unicode_lower(std::string_view name);

// `dir` and `name` joined with one "/" (none added after a trailing "/"; an empty folder
// gives the bare name).
std::string join_remote(std::string_view dir, std::string_view name);

// Folders (links to folders included) first, then by the full Unicode lower case of the
// name compared by code point; equal keys keep their order.
void sort_entries(std::vector<FileEntry>& entries);

// free = frsize * bavail, total = frsize * blocks (saturating); none when blocks is 0.
std::optional<DiskSpace> disk_space(const sftp::StatVfs& vfs);

// Steps after the session is at hand: REALPATH, the folder read, the links (at most 16 in
// flight), the sort, statvfs when offered, the folder's STAT. Fails only when REALPATH or
// the folder read fails.
asio::awaitable<sftp::Result<FolderListing>> list_folder(sftp::SftpSessionPtr session, std::optional<std::string> path);

}  // namespace velmora::transfer
