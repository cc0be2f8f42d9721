#pragma once
// Where the local copy of a remotely edited file lives: the run's edit folder, "tab-{key}"
// per tab, a 16-hex-digit folder per remote path (the first 8 bytes of SHA-256 of the path
// as sent), and the remote file's name. Folders are private to the user (0700), the copy
// is 0600 and never executable.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <velmora/base/error.h>

namespace velmora::edit {

// The text after the last "/" of `remote`; all of it without "/"; empty when it ends in "/".
std::string edit_file_name(std::string_view remote);

// 16 lower-case hex digits: the first 8 bytes of SHA-256 over the bytes of `remote`.
std::string hash_folder_name(std::string_view remote);

// edit_dir / "tab-{tab}".
std::filesystem::path tab_folder(const std::filesystem::path& edit_dir, std::uint32_t tab);

// edit_dir / "tab-{tab}" / hash_folder_name(remote).
std::filesystem::path copy_folder(const std::filesystem::path& edit_dir, std::uint32_t tab, std::string_view remote);

// Creates `folder` with every missing parent, each new one with mode 0700; an existing
// level is kept as it is. Fails with "{folder} nicht anlegbar: {system text}".
ErrorOr<void> create_copy_folder(const std::filesystem::path& folder);

// Gives the downloaded copy mode 0600 (read and write for the user, never executable).
// Fails with the system's text.
ErrorOr<void> make_copy_private(const std::filesystem::path& copy);

}  // namespace velmora::edit
