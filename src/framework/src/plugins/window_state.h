#pragma once
// The window-state plug-in: keeps each window's size, position, maximised, visible,
// decorations and full-screen state in a JSON file of the data folder, keyed by window label:
//   {"main":{"width":1100,"height":700,"x":40,"y":30,"maximized":false,"visible":true,
//            "decorated":false,"fullscreen":false}}
// Size and position are those of the window when it is neither maximised nor full screen, so
// a window closed while maximised reopens maximised and restores to its earlier size.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "velmora/base/error.h"

typedef struct _GtkWindow GtkWindow;

namespace velmora::framework::plugins {

enum WindowStateFlag : std::uint32_t {
    kStateSize = 1,
    kStatePosition = 2,
    kStateMaximized = 4,
    kStateVisible = 8,
    kStateDecorations = 16,
    kStateFullscreen = 32,
};

struct WindowStateRecord {
    int width = 0;
    int height = 0;
    std::optional<int> x, y;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
};

using WindowStates = std::map<std::string, WindowStateRecord>;

// A missing file is an empty map; an unreadable one too (the state is a convenience and
// must never stop the window from opening). Damaged entries are skipped.
WindowStates load_window_states(const std::filesystem::path& file);
// Writes the whole map atomically (sibling ".tmp", flush, rename).
ErrorOr<void> save_window_states(const std::filesystem::path& file, const WindowStates& states);

// Follows one GTK window: applies the saved state (flags select the items), records changes
// and saves on every settled change and when the window closes. UI thread only.
class WindowStateTracker {
public:
    WindowStateTracker(GtkWindow* window, std::string label, std::filesystem::path file, std::uint32_t flags);
    ~WindowStateTracker();
    WindowStateTracker(const WindowStateTracker&) = delete;
    WindowStateTracker& operator=(const WindowStateTracker&) = delete;

    // Applies the saved state before the window is first shown. Returns whether the saved
    // state asks for the window to be shown and focused (the visible item).
    bool restore();
    // Records the window's current state and writes the file now.
    void save_now();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::framework::plugins
