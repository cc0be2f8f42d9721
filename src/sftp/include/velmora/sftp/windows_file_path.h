#pragma once
// The check of a local file name that a server hands us: a name that Windows could not hold
// is refused, so no name can climb out of its folder ("..", a slash) or name a device.
#include <filesystem>
#include <string_view>

#include <velmora/base/error.h>

namespace velmora::sftp {

// `dir` joined with `name`, without touching the file system; fails with
// "„{name}“ ist unter Windows kein gültiger Dateiname." for an empty name, a reserved
// device name before the first dot (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any letter case),
// a name ending in a dot or space, or one holding a control character or \ / : * ? " < > |.
ErrorOr<std::filesystem::path> windows_file_path(const std::filesystem::path& dir, std::string_view name);

}  // namespace velmora::sftp
