#include "velmora/paste/clipboard_readers.h"

#include "velmora/paste/png.h"
#include <velmora/base/texts.h>

namespace velmora::paste {

std::vector<std::filesystem::path> read_clipboard_files(
    const std::function<std::vector<std::filesystem::path>()>& read) {
    return read();
}

ErrorOr<std::optional<std::string>> read_clipboard_png(const std::function<ErrorOr<platform::ClipboardImage>()>& read) {
    auto image = read();
    if (!image) return std::optional<std::string>{};
    auto png = encode_png(*image);
    if (!png) return fail(texts::kImageNotPng(png.error().message));
    return std::optional<std::string>(std::move(*png));
}

}  // namespace velmora::paste
