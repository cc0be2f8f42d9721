#pragma once
// Folders that belong to this user alone, for files that must not be read, replaced or
// redirected by another account on the same machine (the copies of remotely edited files).
// Every level is opened without following a link and checked on the opened folder itself,
// so what was checked is what is used.
#include <filesystem>
#include <string_view>

#include "velmora/base/error.h"
#include "velmora/base/fd.h"

namespace velmora::platform {

// The folder `name` (one path component, or an absolute path for the first level) inside
// the open folder `parent` (AT_FDCWD for none), opened with O_NOFOLLOW|O_DIRECTORY; with
// `create` it is made with mode 0700 first when missing. It must be this user's; a wider
// mode is narrowed to 0700. Fails with "{shown} nicht anlegbar: {system text}" when it
// cannot be made or opened (a link in its place fails so, as "not a directory"), and with "{shown} gehört einem
// anderen Benutzer oder ist für andere beschreibbar." when it is another account's.
ErrorOr<Fd> open_private_folder(int parent, const std::filesystem::path& name, const std::filesystem::path& shown,
                                bool create);

// Makes a new folder inside `base` named `prefix` and six random characters (mkdtemp), so
// that no one can predict its name or make it first, and returns its path. `base` is made
// with missing parents (mode 0700 each) when it is missing and must be a folder of this
// user that no one else can write (a link to such a folder is fine: the folder is what
// counts); the new folder is checked as open_private_folder checks. Fails with one of
// open_private_folder's texts for the folder at fault.
ErrorOr<std::filesystem::path> make_private_folder(const std::filesystem::path& base, std::string_view prefix);

}  // namespace velmora::platform
