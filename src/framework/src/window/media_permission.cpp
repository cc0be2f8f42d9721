/*
 * Decides microphone requests from facts the caller gathers, and flips the WebKit switches without
 * which no such request could arise.
 */
#include "window/media_permission.h"

#include <string_view>

namespace velmora::framework {

bool allow_user_media(const MediaAsk& ask, std::optional<InputClock::time_point> last_input,
                      InputClock::time_point now) {
    if (!ask.own_page || !ask.audio || ask.video || ask.display) return false;
    // A press stamped later than now counts as no input, so the age below is never negative;
    // exactly 10 seconds still passes.
    if (!last_input || *last_input > now) return false;
    return now - *last_input <= kUserStartWindow;
}

void enable_media_capture(WebKitSettings* settings, bool mock_devices) {
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webaudio(settings, TRUE);
    if (mock_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
}

bool mock_capture_requested(const char* value) { return value && std::string_view(value) == "1"; }

}  // namespace velmora::framework
