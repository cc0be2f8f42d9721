#pragma once
// Handing a file, folder or link to the desktop's default application.
#include <string>

#include "velmora/base/error.h"

namespace velmora::platform {

// Starts `xdg-open target` with an argument vector (never through a shell) and does not
// wait for it; the started process is reaped in the background. It holds only standard
// input, output and error (see spawn_program). Fails with the system's text when it cannot
// be started.
ErrorOr<void> open_with_desktop(const std::string& target);

}  // namespace velmora::platform
