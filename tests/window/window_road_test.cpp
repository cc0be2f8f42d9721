// The page's main road once in the real window: the program itself (not the loopback host)
// under Xvfb with openbox, driven only by real keyboard and mouse input through xdotool.
// A host is added in the host form, connected to a real OpenSSH sshd on 127.0.0.1, its
// unknown server key is trusted, and a command's output is read back from the terminal the
// way a user copies it: by selecting the text, which the page puts on the X clipboard.
//
// Every step waits for what a user would see or what the program leaves behind: its event
// log, the store and known_hosts files in its data folder, and the window's pixels (an open
// dialog dims the sidebar behind its backdrop; a connected tab shows a green status dot).
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sshd_fixture.h"
#include "window_road.h"

namespace fs = std::filesystem;
using namespace velmora::test;
using namespace velmora::test::road;
using velmora::testing::SshdServer;
using namespace std::chrono_literals;

namespace {

using velmora::testing::read_file;

bool logged(const fs::path& data_dir, const std::string& ev) {
    auto records = log_records(data_dir);
    return std::ranges::any_of(records, [&](const nlohmann::json& r) { return r.value("ev", "") == ev; });
}

// The road's view of the window: input at positions inside it and looks at its pixels.
class RoadWindow {
public:
    RoadWindow(unsigned long id, WindowGeometry geometry) : id_(id), at_(geometry) {}

    void click(int x, int y) const {
        xdotool("mousemove --sync " + std::to_string(at_.x + x) + " " + std::to_string(at_.y + y) + " click 1");
    }
    void type(const std::string& text) const { xdotool("type --delay 20 '" + text + "'"); }
    void key(const std::string& keys) const { xdotool("key --delay 40 " + keys); }

    // Presses the left button at one place, moves in steps to another and lets go.
    void drag(int x0, int y0, int x1, int y1) const {
        auto to = [&](int x, int y) {
            xdotool("mousemove --sync " + std::to_string(at_.x + x) + " " + std::to_string(at_.y + y));
        };
        to(x0, y0);
        xdotool("mousedown 1");
        for (int i = 1; i <= 8; ++i) to(x0 + (x1 - x0) * i / 8, y0 + (y1 - y0) * i / 8);
        xdotool("mouseup 1");
    }

    // A modal dialog is open: its backdrop dims the whole sidebar, which otherwise shows
    // its own background colour over most of its area.
    bool dialog_shown() const { return screenshot_pixels_of(sidebar(), side_colour).value_or(1) == 0; }
    bool dialog_gone() const { return screenshot_pixels_of(sidebar(), side_colour).value_or(0) > 5000; }

    // A tab shows the green dot of a live connection in the title strip or the pane head.
    bool connected_dot_shown() const {
        WindowGeometry strip{at_.x + 251, at_.y, at_.width - 251, 79};
        return screenshot_pixels_of(strip, green_colour).value_or(0) >= 20;
    }

    const WindowGeometry& geometry() const { return at_; }
    unsigned long id() const { return id_; }

private:
    WindowGeometry sidebar() const { return {at_.x, at_.y + 100, 240, at_.height - 200}; }
    unsigned long id_;
    WindowGeometry at_;
};

// The text of the X clipboard, asked from its owner as any other program would.
std::string clipboard_text() {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

bool has_line(const std::string& text, const std::string& wanted) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (line == wanted) return true;
    }
    return false;
}

}  // namespace

TEST(WindowRoad, AddsAHostConnectsTrustingItsKeyAndShowsTheCommandsOutput) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display for the clipboard";

    auto sshd = SshdServer::start();
    ASSERT_TRUE(sshd) << SshdServer::last_error();
    const fs::path key = sshd->make_client_key("id_road", "");
    const std::string user = SshdServer::key_user();
    const std::string port = std::to_string(sshd->port());

    TempHome home;
    WindowManager wm(home);
    ASSERT_TRUE(wm.running()) << "openbox did not start";
    const fs::path data = home.root() / "data";
    DriverProcess app(fs::path(VELMORA_PROGRAM), {}, program_environment(home, data), home.root());

    auto id = find_window(app.pid());
    ASSERT_TRUE(id) << "the program showed no window";
    auto geometry = window_geometry(*id);
    ASSERT_TRUE(geometry);
    ASSERT_EQ(geometry->width, 1100);
    ASSERT_EQ(geometry->height, 700);
    RoadWindow window(*id, *geometry);
    ASSERT_TRUE(wait_for([&] { return logged(data, "ui_ready"); })) << log_text(data);
    ASSERT_TRUE(wait_for([&] { return window.dialog_gone(); })) << "the page did not paint";

    // The host form: opened from the sidebar by keyboard (search field, then "Neuer Host"),
    // filled field by field in focus order, saved with Enter.
    window.click(search_x, search_y);
    window.key("Tab Return");
    ASSERT_TRUE(wait_for([&] { return window.dialog_shown(); })) << "no host form";
    window.type("road");
    window.key("Tab");
    window.type("127.0.0.1");
    window.key("Tab ctrl+a");
    window.type(port);
    window.key("Tab");
    window.type(user);
    window.key("Tab");
    window.type(key.string());
    window.key("Return");

    const fs::path store_file = data / "store.json";
    nlohmann::json stored;
    ASSERT_TRUE(wait_for([&] {
        stored = nlohmann::json::parse(read_file(store_file), nullptr, false);
        return stored.is_object() && stored.contains("hosts") && !stored["hosts"].empty();
    })) << "the new host was not saved: "
        << read_file(store_file);
    ASSERT_EQ(stored["hosts"].size(), 1u) << stored;
    const auto& host = stored["hosts"][0];
    EXPECT_EQ(host["name"], "road");
    EXPECT_EQ(host["address"], "127.0.0.1");
    EXPECT_EQ(host["port"], sshd->port());
    EXPECT_EQ(host["user"], user);
    EXPECT_EQ(host["key_path"], key.string());
    ASSERT_TRUE(wait_for([&] { return window.dialog_gone(); })) << "the host form stayed open";

    // Connecting: the host's name in the search field and Enter connect the first match;
    // the unknown server key is asked about ("Abbrechen" has the focus, the trust button
    // is next).
    EXPECT_FALSE(fs::exists(data / "known_hosts"));
    window.click(search_x, search_y);
    window.type("road");
    window.key("Return");
    ASSERT_TRUE(wait_for([&] { return window.dialog_shown(); })) << log_text(data);
    ASSERT_NE(log_text(data).find("\"unknown_host\""), std::string::npos)
        << "the dialog is not the server-key question: " << log_text(data);
    window.key("Tab Return");

    // The trusted key is kept in the program's known_hosts, and the shell is open.
    const std::string host_key_line = sshd->host_key_line();
    std::istringstream key_parts(host_key_line);
    std::string key_type, key_base64;
    key_parts >> key_type >> key_base64;
    ASSERT_FALSE(key_base64.empty()) << host_key_line;
    ASSERT_TRUE(wait_for([&] { return read_file(data / "known_hosts").find(key_base64) != std::string::npos; }))
        << "known_hosts: " << read_file(data / "known_hosts") << "\nlog: " << log_text(data);
    EXPECT_NE(read_file(data / "known_hosts").find("[127.0.0.1]:" + port), std::string::npos)
        << read_file(data / "known_hosts");
    ASSERT_TRUE(wait_for([&] { return logged(data, "connect_ok"); })) << log_text(data);
    ASSERT_TRUE(wait_for([&] { return window.connected_dot_shown(); })) << "the tab never showed the connected state";

    // A command typed into the terminal; its output is looked for in the terminal's text,
    // selected with the mouse and read back from the clipboard. The quotes keep the typed
    // line itself from matching.
    window.type("echo hel\"\"lo");
    window.key("Return");
    const int term_right = geometry->width - 10, term_bottom = geometry->height - 10;
    std::string copied;
    ASSERT_TRUE(wait_for(
        [&] {
            window.drag(term_left, term_top, term_right, term_bottom);
            copied = clipboard_text();
            return has_line(copied, "hello");
        },
        60s, 300ms))
        << "the terminal never showed the output; selected text:\n"
        << copied;
    EXPECT_NE(copied.find("echo hel\"\"lo"), std::string::npos) << copied;

    // A click into the terminal drops the selection; the window then shows the road's end.
    window.click(term_left + 200, term_bottom - 40);
    const fs::path shot = fs::path(VELMORA_SOURCE_DIR) / "test-artifacts" / "window-road.png";
    ASSERT_TRUE(save_screenshot_png(*geometry, shot)) << shot;
    EXPECT_GE(screenshot_colours(*geometry).value_or(0), 16u) << "the window looks blank";

    // Closing the window with its button: the open connection makes the page ask first
    // ("Abbrechen" has the focus, "Schließen" is next); confirming ends the program.
    window.click(close_x, close_y);
    ASSERT_TRUE(wait_for([&] { return window.dialog_shown(); })) << "no close question";
    window.key("Tab Return");
    EXPECT_EQ(app.wait_exit(), 0);
}
