#pragma once
// Opening a file in the desktop's plain-text editor.
#include <filesystem>

#include "velmora/base/error.h"
#include <velmora/base/texts.h>

namespace velmora::platform {

// The text when the desktop names no application for plain text.
inline constexpr const char* kNoTextEditor = texts::kNoTextEditor.c_str();

// Starts the desktop's default application for text/plain (GIO's default handler for that
// type) with `file` as its one argument, and does not wait for it; the started process is
// reaped in the background. The handler of the file's own type is never asked, so a script,
// a launcher or a program that arrives under this name is opened as text, never run.
// Fails with kNoTextEditor when no handler is set up, or with the system's text when the
// program cannot be started.
ErrorOr<void> open_in_text_editor(const std::filesystem::path& file);

}  // namespace velmora::platform
