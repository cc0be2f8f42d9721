#pragma once
// Opening a file in the desktop's plain-text editor.
#include <filesystem>

#include "velmora/base/error.h"
#include <velmora/base/texts.h>

namespace velmora::platform {

// The text when the desktop names no application for plain text.
inline constexpr const char* kNoTextEditor = texts::kNoTextEditor.c_str();
// The text when that application runs in a terminal and no terminal emulator is installed.
inline constexpr const char* kNoTerminal = texts::kNoTerminal.c_str();

// Launches the desktop's default application for text/plain (GIO's default handler for
// that type) with `file`, the way the desktop launches it (GIO's launch of the handler's
// whole Exec line, its terminal and wrappers), and does not wait for it. The handler of
// the file's own type is never asked, and the file only ever takes the place of the Exec
// line's file argument, so a script, a launcher or a program that arrives under this name
// is opened as text, never run. The editor starts with only standard input, output and
// error of ours.
// Fails with kNoTextEditor when no handler is set up (GIO also passes over a handler whose
// program is not installed), kNoTerminal when the handler needs a terminal and none is
// found, or GIO's text when the launcher cannot be started. A program that starts and
// then fails is its own affair: GIO has handed it over by then.
ErrorOr<void> open_in_text_editor(const std::filesystem::path& file);

}  // namespace velmora::platform
