#pragma once
// Reading back a PNG file in the tests: its chunk types in order, its header fields, and
// its pixels decoded by libpng as RGBA.
#include <png.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::paste::testing {

inline std::uint32_t be32(const std::string& s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

struct PngLayout {
    std::vector<std::string> chunks;
    std::uint32_t width = 0, height = 0;
    int bit_depth = 0, colour_type = 0, interlace = -1;
};

// Nothing when the signature or a chunk length is wrong.
inline std::optional<PngLayout> png_layout(const std::string& png) {
    static const std::string signature("\x89PNG\r\n\x1a\n", 8);
    if (png.compare(0, 8, signature) != 0) return std::nullopt;
    PngLayout layout;
    std::size_t at = 8;
    while (at + 12 <= png.size()) {
        const std::uint32_t length = be32(png, at);
        if (at + 12 + length > png.size()) return std::nullopt;
        const std::string type = png.substr(at + 4, 4);
        if (type == "IHDR") {
            layout.width = be32(png, at + 8);
            layout.height = be32(png, at + 12);
            layout.bit_depth = std::uint8_t(png[at + 16]);
            layout.colour_type = std::uint8_t(png[at + 17]);
            layout.interlace = std::uint8_t(png[at + 20]);
        }
        layout.chunks.push_back(type);
        at += 12 + length;
    }
    if (at != png.size()) return std::nullopt;
    return layout;
}

// The chunk types with runs of IDAT folded into one.
inline std::vector<std::string> folded(const std::vector<std::string>& chunks) {
    std::vector<std::string> out;
    for (const auto& c : chunks)
        if (out.empty() || out.back() != c || c != "IDAT") out.push_back(c);
    return out;
}

// The pixels as RGBA, decoded by libpng; nothing when it refuses the file.
inline std::optional<std::vector<std::uint8_t>> decode_rgba(const std::string& png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return std::nullopt;
    return pixels;
}

}  // namespace velmora::paste::testing
