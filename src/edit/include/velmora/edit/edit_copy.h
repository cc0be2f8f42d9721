#pragma once
// Where the local copy of a remotely edited file lives: the run's edit folder, "tab-{key}"
// per tab, a 16-hex-digit folder per remote path (the first 8 bytes of SHA-256 of the path
// as sent), and the remote file's name. The edit folder belongs to this user alone, every
// level below it is opened without following a link and is private to the user (0700), and
// the copy is a regular file of the user's with mode 0600, never executable.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <velmora/base/error.h>
#include <velmora/base/fd.h>

namespace velmora::edit {

// The text after the last "/" of `remote`; all of it without "/"; empty when it ends in "/".
std::string edit_file_name(std::string_view remote);

// 16 lower-case hex digits: the first 8 bytes of SHA-256 over the bytes of `remote`.
std::string hash_folder_name(std::string_view remote);

// edit_dir / "tab-{tab}".
std::filesystem::path tab_folder(const std::filesystem::path& edit_dir, std::uint32_t tab);

// edit_dir / "tab-{tab}" / hash_folder_name(remote).
std::filesystem::path copy_folder(const std::filesystem::path& edit_dir, std::uint32_t tab, std::string_view remote);

// Opens `edit_dir` and makes the tab folder and the hash folder below it where missing,
// each level opened with O_NOFOLLOW|O_DIRECTORY and checked to be this user's with mode
// 0700; answers copy_folder. Fails with "{folder} nicht anlegbar: {system text}" (a link
// where a level belongs fails so) or "{folder} gehört einem anderen Benutzer oder ist für
// andere beschreibbar.".
ErrorOr<std::filesystem::path> make_copy_folder(const std::filesystem::path& edit_dir, std::uint32_t tab,
                                                std::string_view remote);

// The copy as it is now, opened for reading without following a link (and without
// waiting on a FIFO): only a regular file of this user is accepted. Fails with the
// system's text (ELOOP for a link, EINVAL for anything else that is not such a file).
ErrorOr<Fd> open_copy(const std::filesystem::path& copy);

// Gives the downloaded copy mode 0600 (read and write for the user, never executable),
// through open_copy, so a link in its place is never followed. Fails with the system's text.
ErrorOr<void> make_copy_private(const std::filesystem::path& copy);

}  // namespace velmora::edit
