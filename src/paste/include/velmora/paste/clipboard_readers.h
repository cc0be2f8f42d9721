#pragma once
// The two clipboard readers behind `clipboard_files` and `paste_image`. Both run as jobs on
// the blocking pool; the desktop's clipboard itself is read on the UI thread by the caller's
// `read` function, which blocks the job until the answer has arrived.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <velmora/base/error.h>
#include <velmora/platform/clipboard.h>

namespace velmora::paste {

// The clipboard's file list, possibly empty; never fails.
std::vector<std::filesystem::path> read_clipboard_files(
    const std::function<std::vector<std::filesystem::path>()>& read);

// The clipboard's image as a PNG file: none when the clipboard holds no image or `read`
// fails for any reason, "Bild nicht als PNG kodierbar: {}" when the encoder refuses it.
ErrorOr<std::optional<std::string>> read_clipboard_png(const std::function<ErrorOr<platform::ClipboardImage>()>& read);

}  // namespace velmora::paste
