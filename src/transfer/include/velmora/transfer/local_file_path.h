#pragma once
// The check of a local file name that a server hands us: a name is refused only when this
// system cannot hold it as one file name or it would not stay inside its folder once joined.
#include <filesystem>
#include <string_view>

#include <velmora/base/error.h>

namespace velmora::transfer {

// `dir` joined with `name`, without touching the file system; fails with
// "„{name}“ ist kein gültiger Dateiname." for an empty name, ".", "..", or a name holding
// "/" or NUL. Every other name (a colon, a question mark, a trailing space or dot, "con.h")
// is a file name here.
ErrorOr<std::filesystem::path> local_file_path(const std::filesystem::path& dir, std::string_view name);

}  // namespace velmora::transfer
