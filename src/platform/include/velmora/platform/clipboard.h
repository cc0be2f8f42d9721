#pragma once
// The desktop clipboard's files and image. The readers talk to GTK and must run on the UI
// thread (the thread of the GLib default main context); their answers arrive there later,
// because the clipboard's owner is normally another program. Without a display they
// answer at once with nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "velmora/base/error.h"

namespace velmora::platform {

// An image as RGBA bytes, 8 bits per channel, rows from top to bottom without padding:
// 4 * width * height bytes.
struct ClipboardImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// The local paths of a text/uri-list, in its order: only file: URIs whose host is empty,
// "localhost" or this machine's name, percent-decoded. Comment lines, other schemes, other
// hosts and entries that do not decode to an absolute path (an escaped "/" or NUL) are
// dropped.
std::vector<std::filesystem::path> local_paths_from_uri_list(std::string_view text);

// UI thread. The clipboard's file list (its text/uri-list target); empty when it holds none.
void request_clipboard_files(std::function<void(std::vector<std::filesystem::path>)> done);

// UI thread. The clipboard's image in any format GTK reads, as RGBA; an error when the
// clipboard holds no image or it cannot be read.
void request_clipboard_image(std::function<void(ErrorOr<ClipboardImage>)> done);

}  // namespace velmora::platform
