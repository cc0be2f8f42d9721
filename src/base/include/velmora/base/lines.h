#pragma once
// Splitting a text file's content into lines, for the readers of line-based files (key and
// known-hosts files, the OpenSSH configuration, signature files, URI lists).
#include <string_view>
#include <vector>

namespace velmora {

// The lines of `text`, split at line feeds. A carriage return that ends a line belongs to
// the line end, so files written with CR LF read the same; a final line feed does not start
// another line, and an empty text has none. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace velmora
