#pragma once
// Names of pasted files: the check of a name, its stem and extension, and the series of
// candidate paths "name", "stem-2.ext", "stem-3.ext", ... in the resolved paste folder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::paste {

// "„{name}“ ist kein gültiger Dateiname." for the empty name, "." and "..", and every name
// that holds "/" or "\"; none when the name may be used.
std::optional<std::string> name_refusal(std::string_view name);

struct StemExt {
    std::string stem;
    std::string ext;  // with its dot; empty when there is none
};

// The last "." at a position other than the first splits the name: archive.tar.gz ->
// archive.tar + .gz, .bashrc -> .bashrc + "", notes. -> notes + ".".
StemExt split_name(std::string_view name);

// Candidate n (1, 2, ...) in `folder` (the resolved folder without a trailing "/"; the root
// is the empty text): "{folder}/{name}" for 1, "{folder}/{stem}-{n}{ext}" from 2 on.
std::string candidate_path(std::string_view folder, std::string_view name, const StemExt& parts, std::uint32_t n);

// The final component of a local path, trailing separators ignored; empty when the path
// has none ("/", a path ending in "..").
std::string local_file_name(std::string_view local);

}  // namespace velmora::paste
