#pragma once
// The user's SSH folder and the home-folder shorthand of key paths.
#include <filesystem>

#include "velmora/base/error.h"

namespace velmora::keys {

// VELMORA_SSH_DIR unchanged when present (even empty), else "<home>/.ssh".
// Fails with "Kein Benutzerordner gefunden." when neither gives a folder.
ErrorOr<std::filesystem::path> ssh_dir();

// "~/rest" (or "~\rest") becomes "<home>/rest"; anything else, a lone "~" included, and
// any path when there is no home folder, stays unchanged.
std::filesystem::path expand_home(const std::filesystem::path& path);

// The companion public-key file: ".pub" appended to the whole last name.
std::filesystem::path pub_path(const std::filesystem::path& path);

}  // namespace velmora::keys
