#pragma once
// The page files built into the program: one table keyed by path ("/index.html",
// "/vendor/xterm/xterm.js", ...), each entry Brotli-compressed, plus the policy hash source
// ('sha256-<base64>') of every script. The table is generated at build time from ui/.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::framework {

struct Asset {
    std::string_view path;                     // with a leading "/"
    std::string_view mime;                     // content type to serve it with
    std::span<const std::uint8_t> compressed;  // Brotli stream (RFC 7932)
    std::size_t size;                          // uncompressed length
};

struct HtmlHashes {
    std::string_view path;                            // an HTML file of the table
    std::span<const std::string_view> inline_hashes;  // its inline scripts' hash sources
};

struct AssetTable {
    std::span<const Asset> files;  // sorted by path
    std::span<const std::string_view> script_hashes;
    std::span<const HtmlHashes> html_hashes;

    const Asset* find(std::string_view path) const;
};

// The page files of this build.
const AssetTable& embedded_assets();

// The uncompressed bytes of an entry; none when the stored stream is damaged.
std::optional<std::string> decompress(const Asset& asset);

}  // namespace velmora::framework
