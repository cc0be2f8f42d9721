#pragma once
// Path texts and small file reads shared by the key, known-hosts and import code.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::keys::detail {

// A path as text, with what cannot be shown as UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// At most `limit` bytes from the start of the file; an empty text on any failure.
std::string read_prefix(const std::filesystem::path& path, std::size_t limit);

}  // namespace velmora::keys::detail
