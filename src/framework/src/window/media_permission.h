#pragma once
// The microphone for the page. The web view may capture media (WebKit leaves that off), and
// the page's user-media requests are answered here: the page may record only when the user
// asked for it. A request is allowed when it comes from our own page in our own view, asks
// for the microphone alone (no camera, no screen) and follows a key press or mouse click in
// the view by at most kUserStartWindow: the page asks only when the user starts dictation
// (its button or Ctrl+Shift+M) or the microphone test, a moment after that input. Everything
// else is denied, so a script that runs without the user's doing never hears the room.
#include <chrono>
#include <optional>

#include <webkit2/webkit2.h>

namespace velmora::framework {

using InputClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kUserStartWindow{10};

struct MediaAsk {
    bool own_page = false;  // our view, showing a page of our own origin
    bool audio = false;
    bool video = false;
    bool display = false;
};

// Whether to allow `ask`, given the time of the user's last key press or click in the view.
bool allow_user_media(const MediaAsk& ask, std::optional<InputClock::time_point> last_input,
                      InputClock::time_point now);

// Lets the view capture media. `mock_devices` replaces the machine's devices by WebKit's
// generated ones; only the window tests turn it on (VELMORA_TEST_MOCK_CAPTURE=1), so that
// dictation runs on a machine without a microphone.
void enable_media_capture(WebKitSettings* settings, bool mock_devices);

// Whether the environment asks for mock capture devices (VELMORA_TEST_MOCK_CAPTURE is "1").
bool mock_capture_requested(const char* value);

}  // namespace velmora::framework
