// Which user-media requests of the page the window host allows: only the microphone, only
// for our own page, and only shortly after the user pressed a key or clicked in the view.
#include "window/media_permission.h"

#include <gtest/gtest.h>

using namespace velmora::framework;
using namespace std::chrono_literals;

TEST(MediaPermission, OnlyTheMicrophoneForOurPageShortlyAfterUserInput) {
    const auto now = InputClock::now();
    const MediaAsk mic{.own_page = true, .audio = true};
    struct Case {
        const char* what;
        MediaAsk ask;
        std::optional<InputClock::time_point> input;
        bool allowed;
    };
    const Case cases[] = {
        {"microphone right after a click", mic, now - 200ms, true},
        {"microphone at the end of the window", mic, now - kUserStartWindow, true},
        {"microphone after the window", mic, now - kUserStartWindow - 1ms, false},
        {"no input since the page loaded", mic, std::nullopt, false},
        {"input stamped in the future", mic, now + 1s, false},
        {"another page", {.own_page = false, .audio = true}, now, false},
        {"camera with the microphone", {.own_page = true, .audio = true, .video = true}, now, false},
        {"camera alone", {.own_page = true, .video = true}, now, false},
        {"screen", {.own_page = true, .audio = true, .display = true}, now, false},
        {"nothing asked", {.own_page = true}, now, false},
    };
    for (const auto& c : cases) EXPECT_EQ(allow_user_media(c.ask, c.input, now), c.allowed) << c.what;
}

TEST(MediaPermission, MockDevicesOnlyForTheTestSetting) {
    EXPECT_TRUE(mock_capture_requested("1"));
    for (const char* v : {"", "0", "true", "yes", " 1", "1 "}) EXPECT_FALSE(mock_capture_requested(v)) << v;
    EXPECT_FALSE(mock_capture_requested(nullptr));
}
