// Dictation once in the real window: the program itself under Xvfb with openbox, driven by
// xdotool, with WebKit's generated capture devices in place of a microphone (the test
// setting VELMORA_TEST_MOCK_CAPTURE=1) and the synthetic speech model in place of "base",
// whose decoder always says "Hallo Welt". A stored host is connected to a real OpenSSH sshd
// on 127.0.0.1; Ctrl+Shift+M starts dictation, so the window host sees the user's key press
// before the page asks for the microphone and allows it; the recognised words reach the
// remote shell, which echoes them into the terminal, where they are read back by selecting
// the text. Ctrl+Shift+M stops it again; no alert follows.
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sshd_fixture.h"
#include "synthetic_model.h"
#include "window_road.h"

namespace fs = std::filesystem;
using namespace velmora::test;
using namespace velmora::test::road;
using velmora::testing::SshdServer;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kBaseBytes = 147951465;

void write_file(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::string clipboard_text() {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

}  // namespace

TEST(WindowVoice, DictationInTheWindowTypesTheRecognisedWordsIntoTheShell) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display for the clipboard";
    auto sshd = SshdServer::start();
    ASSERT_TRUE(sshd) << SshdServer::last_error();
    const fs::path key = sshd->make_client_key("id_voice", "");

    TempHome home;
    WindowManager wm(home);
    ASSERT_TRUE(wm.running()) << "openbox did not start";
    const fs::path data = home.root() / "data";
    fs::create_directories(data / "models");
    ASSERT_TRUE(write_synthetic_model(data / "models" / "ggml-base.bin", ModelDims{}, Script{}, kBaseBytes));
    // The server's key is known already and the host stored, with the model chosen.
    std::istringstream key_line(sshd->host_key_line());
    std::string key_type, key_base64;
    key_line >> key_type >> key_base64;
    write_file(data / "known_hosts",
               "[127.0.0.1]:" + std::to_string(sshd->port()) + " " + key_type + " " + key_base64 + "\n");
    const nlohmann::json store = {
        {"version", 1},
        {"hosts",
         {{{"name", "voice"},
           {"address", "127.0.0.1"},
           {"port", sshd->port()},
           {"user", SshdServer::key_user()},
           {"key_path", key.string()},
           {"tunnels", nlohmann::json::array()}}}},
        {"settings",
         {{"scrollback", 10000},
          {"font_size", 14},
          {"paste_dir", "~/velmora-paste"},
          {"voice_model", "base"},
          {"voice_lang", "de"},
          {"language", "de"}}},
    };
    write_file(data / "store.json", store.dump());

    DriverProcess app(fs::path(VELMORA_PROGRAM), {}, program_environment(home, data, {"VELMORA_TEST_MOCK_CAPTURE=1"}),
                      home.root());
    auto id = find_window(app.pid());
    ASSERT_TRUE(id) << "the program showed no window";
    auto geometry = window_geometry(*id);
    ASSERT_TRUE(geometry);
    const WindowGeometry sidebar{geometry->x, geometry->y + 100, 240, geometry->height - 200};
    auto dialog_shown = [&] { return screenshot_pixels_of(sidebar, side_colour).value_or(1) == 0; };
    auto dialog_gone = [&] { return screenshot_pixels_of(sidebar, side_colour).value_or(0) > 5000; };
    auto at = [&](int x, int y) { return std::to_string(geometry->x + x) + " " + std::to_string(geometry->y + y); };
    ASSERT_TRUE(wait_for([&] { return log_text(data).find("ui_ready") != std::string::npos; })) << log_text(data);
    ASSERT_TRUE(wait_for(dialog_gone)) << "the page did not paint";

    // The host's name in the search field and Enter connect it.
    xdotool("mousemove --sync " + at(search_x, search_y) + " click 1");
    xdotool("type --delay 20 voice");
    xdotool("key Return");
    ASSERT_TRUE(wait_for([&] { return log_text(data).find("connect_ok") != std::string::npos; })) << log_text(data);
    const WindowGeometry strip{geometry->x + 251, geometry->y, geometry->width - 251, 79};
    ASSERT_TRUE(wait_for([&] { return screenshot_pixels_of(strip, green_colour).value_or(0) >= 20; }))
        << "the tab never showed the connected state";

    // Dictation on and, once the words stand in the terminal, off again.
    xdotool("mousemove --sync " + at(term_left + 200, term_top + 100) + " click 1");
    xdotool("key ctrl+shift+m");
    const int term_right = geometry->width - 10, term_bottom = geometry->height - 10;
    std::string copied;
    auto select_terminal = [&] {
        // A click first drops the last selection: the page copies a selection when it
        // changes, and the same stretch selected again would leave the old text.
        xdotool("mousemove --sync " + at(term_left + 200, term_bottom - 40) + " click 1");
        std::this_thread::sleep_for(200ms);
        xdotool("mousemove --sync " + at(term_left, term_top));
        xdotool("mousedown 1");
        for (int i = 1; i <= 8; ++i)
            xdotool("mousemove --sync " +
                    at(term_left + (term_right - term_left) * i / 8, term_top + (term_bottom - term_top) * i / 8));
        xdotool("mouseup 1");
        // The page hands each change of the selection to the clipboard; the last one may
        // still be on its way.
        std::this_thread::sleep_for(400ms);
        copied = clipboard_text();
    };
    const bool typed = wait_for(
        [&] {
            if (dialog_shown()) return true;  // an alert: the microphone or recognition failed
            select_terminal();
            return copied.find("Hallo Welt") != std::string::npos;
        },
        40s, 500ms);
    const fs::path shot = fs::path(VELMORA_SOURCE_DIR) / "test-artifacts" / "window-voice.png";
    save_screenshot_png(*geometry, shot);
    ASSERT_TRUE(typed) << "no dictated words in the terminal (" << shot << "); selected text:\n" << copied;
    ASSERT_FALSE(dialog_shown()) << "dictation ended in an alert";
    xdotool("mousemove --sync " + at(term_left + 200, term_bottom - 40) + " click 1");
    xdotool("key ctrl+shift+m");
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(dialog_shown()) << "stopping dictation ended in an alert";
}
