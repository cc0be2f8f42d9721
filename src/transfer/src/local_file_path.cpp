/*
 * Joins a name to a folder, failing unless it is one component without slash or NUL.
 */
#include "velmora/transfer/local_file_path.h"

#include <string>
#include <velmora/base/texts.h>

namespace velmora::transfer {

ErrorOr<std::filesystem::path> local_file_path(const std::filesystem::path& dir, std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return fail(texts::kBadFileName(name));
    }
    // With a leading slash, `name` would replace `dir` here.
    return dir / std::filesystem::path(std::string(name));
}

}  // namespace velmora::transfer
