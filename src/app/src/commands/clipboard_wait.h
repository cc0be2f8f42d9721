#pragma once
// The blocking side of the clipboard readers: a blocking-pool job asks the UI thread and
// waits for the answer, at most kClipboardWait (a clipboard owner that never answers then
// counts as an empty clipboard).
#include <chrono>
#include <filesystem>
#include <vector>

#include "velmora/app/dispatcher.h"

namespace velmora::app::commands {

inline constexpr std::chrono::seconds kClipboardWait{10};

// Blocking pool only. Null readers answer an empty list / an error.
std::vector<std::filesystem::path> wait_clipboard_files(const ClipboardReaders* readers);
ErrorOr<platform::ClipboardImage> wait_clipboard_image(const ClipboardReaders* readers);

}  // namespace velmora::app::commands
