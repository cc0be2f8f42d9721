#pragma once
// Where the program keeps its files on this system.
#include <filesystem>
#include <string_view>

#include "velmora/base/error.h"

namespace velmora::platform {

// The user's home folder: $HOME when set and not empty, else the password database's entry
// for the current user.
ErrorOr<std::filesystem::path> home_dir();

// The per-user application-data folder joined with the application identifier:
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
ErrorOr<std::filesystem::path> app_data_dir(std::string_view identifier);

// The folder for this run's remote-edit copies: $XDG_RUNTIME_DIR when set and not empty,
// else the system's temporary folder ($TMPDIR, else /tmp).
std::filesystem::path temp_dir();

// Creates `path` (with missing parents) as a folder private to this user, mode 0700.
// An existing entry is accepted only when it is a real folder (not a link) owned by the
// current user; its mode is then narrowed to 0700.
ErrorOr<void> create_private_dir(const std::filesystem::path& path);

}  // namespace velmora::platform
