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

// The folder below which this run's remote-edit folder is made, never a temporary folder
// that other accounts share: $XDG_RUNTIME_DIR when it is an absolute path, else the user's
// cache folder ($XDG_CACHE_HOME when it is an absolute path, else ~/.cache).
ErrorOr<std::filesystem::path> edit_base_dir();

}  // namespace velmora::platform
