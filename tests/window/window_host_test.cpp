// The window host under Xvfb: the real page in a frameless 1100 x 700 window, the bridge's
// calls, channels, authority and close handling on a test page, the single-instance
// hand-over between two real processes, and the window state across a restart.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "window_test_env.h"

namespace fs = std::filesystem;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// The JSON value of a "REPORT <name> <json>" line.
nlohmann::json report(DriverProcess& driver, const std::string& name) {
    auto line = driver.wait_line("REPORT " + name + " ");
    EXPECT_TRUE(line) << "no report " << name;
    if (!line) return nullptr;
    return nlohmann::json::parse(line->substr(8 + name.size()), nullptr, false);
}

// The update check of the real page goes to a closed loopback port, never outside.
std::vector<std::string> quiet_updater() {
    return {"VELMORA_TEST_UPDATE_ENDPOINT=http://127.0.0.1:9/latest.json?v={{current_version}}"};
}

nlohmann::json read_json(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return nullptr;
    return nlohmann::json::parse(in, nullptr, false);
}

}  // namespace

TEST(WindowHost, ShowsTheRealPageInAFramelessWindow) {
    TempHome home;
    DriverProcess driver({}, home.environment(quiet_updater()), home.root());
    ASSERT_TRUE(driver.wait_line("CALL store_load")) << "the page did not start";
    auto window = find_window(driver.pid());
    ASSERT_TRUE(window);
    auto geometry = window_geometry(*window);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->width, 1100);
    EXPECT_EQ(geometry->height, 700);
    EXPECT_EQ(window_title(*window), "Velmora");
    EXPECT_FALSE(window_decorated_by_wm(*window));
    // The page paints after its first calls; look until the window shows more than a
    // uniform background.
    std::size_t colours = 0;
    for (int i = 0; i < 300 && colours < 16; ++i) {
        colours = screenshot_colours(*geometry).value_or(0);
        if (colours < 16) std::this_thread::sleep_for(200ms);
    }
    EXPECT_GE(colours, 16u) << "the window looks blank";

    // Closing: the page hears close-requested, keeps nothing open and destroys the window,
    // which ends the program.
    request_close(*window);
    EXPECT_EQ(driver.wait_exit(), 0);
}

TEST(WindowHost, BridgeCallsChannelsAuthorityAndCloseRequests) {
    TempHome home;
    DriverProcess driver({"--test-page"}, home.environment(quiet_updater()), home.root());
    // JSON messages arrive parsed, raw bytes as bytes, in order.
    EXPECT_EQ(report(driver, "stream"), nlohmann::json::parse(R"([{"n":1},{"bytes":[0,27,255]},"drei"])"));
    EXPECT_EQ(report(driver, "raw"), nlohmann::json::parse(R"({"ok":{"bytes":[1,2,3,250],"model":"tiny"}})"));
    // A large raw body (a few seconds of samples) arrives whole.
    auto big = report(driver, "raw_big");
    ASSERT_TRUE(big.contains("ok")) << big;
    EXPECT_EQ(big["ok"]["size"], 4 * 1024 * 1024);
    EXPECT_EQ(big["ok"]["sum"], big["ok"]["expected"]);
    EXPECT_EQ(big["ok"]["model"], "base");
    EXPECT_EQ(report(driver, "fail"), nlohmann::json::parse(R"({"err":"Das ging schief."})"));
    EXPECT_EQ(report(driver, "unknown"), nlohmann::json::parse(R"({"err":"Command no_such_command not found"})"));
    EXPECT_EQ(report(driver, "clipboard"), nlohmann::json::parse(R"({"ok":"velmora clip ✓"})"));
    EXPECT_TRUE(report(driver, "set_title").contains("err"));
    EXPECT_TRUE(report(driver, "clear_clipboard").contains("err"));
    EXPECT_EQ(report(driver, "maximized"), nlohmann::json::parse(R"({"ok":false})"));
    EXPECT_EQ(report(driver, "version"), nlohmann::json::parse(R"({"ok":"0.21.1"})"));
    // The policy: no fetch to the network, no inline script, inline styles allowed.
    EXPECT_TRUE(report(driver, "fetch").contains("err"));
    EXPECT_EQ(report(driver, "inline_script"), nlohmann::json::parse(R"({"ok":false})"));
    EXPECT_EQ(report(driver, "inline_style"), nlohmann::json::parse(R"j({"ok":"rgb(255, 204, 0)"})j"));
    // Both refusals came from the policy, not from the network.
    EXPECT_EQ(report(driver, "csp"), "connect-src");
    EXPECT_EQ(report(driver, "csp").get<std::string>().substr(0, 10), "script-src");
    ASSERT_EQ(report(driver, "ready"), true);

    auto window = find_window(driver.pid());
    ASSERT_TRUE(window);
    // The first close request is kept open by the page's handler, the second one closes.
    request_close(*window);
    EXPECT_EQ(report(driver, "close_requested"), true);
    EXPECT_TRUE(find_window(driver.pid()));
    request_close(*window);
    EXPECT_EQ(report(driver, "close_requested"), false);
    EXPECT_EQ(driver.wait_exit(), 0);
}

TEST(WindowHost, SecondStartHandsOverAndRestoresTheMinimisedWindow) {
    TempHome home;
    WindowManager wm(home);
    ASSERT_TRUE(wm.running());
    DriverProcess first({"--test-page"}, home.environment(quiet_updater()), home.root());
    ASSERT_EQ(report(first, "ready"), true);
    auto window = find_window(first.pid());
    ASSERT_TRUE(window);
    xdotool("windowminimize --sync " + std::to_string(*window));
    for (int i = 0; i < 300 && window_viewable(*window); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(window_viewable(*window));
    ASSERT_TRUE(first.wait_line("REPORT focus false"));
    first.take_all("REPORT focus ");

    fs::create_directories(home.root() / "elsewhere");
    DriverProcess second({"--test-page", "two words", "--flag"}, home.environment(quiet_updater()),
                         home.root() / "elsewhere");
    EXPECT_EQ(second.wait_exit(), 0);
    for (const auto& l : second.lines()) EXPECT_FALSE(l.starts_with("SETUP")) << "the second copy started";

    auto line = first.wait_line("SECOND_START ");
    ASSERT_TRUE(line);
    auto handed = nlohmann::json::parse(line->substr(13));
    ASSERT_EQ(handed["args"].size(), 4u);
    EXPECT_EQ(handed["args"][2], "two words");
    EXPECT_EQ(handed["args"][3], "--flag");
    EXPECT_EQ(fs::path(handed["cwd"].get<std::string>()), fs::canonical(home.root() / "elsewhere"));
    // The running copy's window is back and has the focus.
    EXPECT_TRUE(find_window(first.pid()));
    EXPECT_EQ(report(first, "focus"), true);
}

TEST(WindowHost, WindowStateSurvivesARestart) {
    TempHome home;
    fs::path file;
    {
        DriverProcess driver({}, home.environment(quiet_updater()), home.root());
        auto setup = driver.wait_line("SETUP ");
        ASSERT_TRUE(setup);
        file = fs::path(setup->substr(6)) / ".window-state.json";
        EXPECT_TRUE(file.string().starts_with(home.data().string())) << file;
        ASSERT_TRUE(driver.wait_line("CALL store_load"));
        auto window = find_window(driver.pid());
        ASSERT_TRUE(window);
        move_resize(*window, 40, 50, 900, 600);
        // Settled changes are saved while the window is open.
        nlohmann::json state;
        for (int i = 0; i < 300; ++i) {
            state = read_json(file);
            if (state.is_object() && state.contains("main") && state["main"]["width"] == 900) break;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(state.is_object()) << file;
        request_close(*window);
        EXPECT_EQ(driver.wait_exit(), 0);
    }
    auto saved = read_json(file);
    ASSERT_TRUE(saved.contains("main"));
    const auto& main = saved["main"];
    EXPECT_EQ(main["width"], 900);
    EXPECT_EQ(main["height"], 600);
    EXPECT_EQ(main["x"], 40);
    EXPECT_EQ(main["y"], 50);
    EXPECT_EQ(main["maximized"], false);
    EXPECT_EQ(main["visible"], true);
    EXPECT_EQ(main["decorated"], false);
    EXPECT_EQ(main["fullscreen"], false);

    DriverProcess again({}, home.environment(quiet_updater()), home.root());
    ASSERT_TRUE(again.wait_line("CALL store_load"));
    auto window = find_window(again.pid());
    ASSERT_TRUE(window);
    auto geometry = window_geometry(*window);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->width, 900);
    EXPECT_EQ(geometry->height, 600);
    EXPECT_EQ(geometry->x, 40);
    EXPECT_EQ(geometry->y, 50);
    request_close(*window);
    EXPECT_EQ(again.wait_exit(), 0);
}

TEST(WindowHost, DragRegionDoubleClickMaximisesAndTheWindowReopensMaximised) {
    TempHome home;
    WindowManager wm(home);
    ASSERT_TRUE(wm.running());
    fs::path file;
    {
        DriverProcess driver({"--test-page"}, home.environment(quiet_updater()), home.root());
        auto setup = driver.wait_line("SETUP ");
        ASSERT_TRUE(setup);
        file = fs::path(setup->substr(6)) / ".window-state.json";
        ASSERT_EQ(report(driver, "ready"), true);
        auto window = find_window(driver.pid());
        ASSERT_TRUE(window);
        auto g = window_geometry(*window);
        ASSERT_TRUE(g);
        EXPECT_FALSE(window_maximized(*window));
        // Dragging the page's drag region (the heading of the test page) moves the window.
        auto at = [&](int dx, int dy) {
            return std::to_string(g->x + 600 + dx) + " " + std::to_string(g->y + 100 + dy);
        };
        xdotool("mousemove --sync " + at(0, 0));
        xdotool("mousedown 1");
        for (int step = 1; step <= 8; ++step) xdotool("mousemove --sync " + at(10 * step, 5 * step));
        xdotool("mouseup 1");
        std::optional<WindowGeometry> moved;
        for (int i = 0; i < 300; ++i) {
            moved = window_geometry(*window);
            if (moved && moved->x != g->x) break;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(moved);
        EXPECT_GT(moved->x, g->x);
        EXPECT_GT(moved->y, g->y);
        g = moved;
        // A double click on it maximises.
        xdotool("mousemove --sync " + at(0, 0));
        xdotool("click --repeat 2 --delay 80 1");
        bool maximized = false;
        for (int i = 0; i < 300 && !maximized; ++i) {
            maximized = window_maximized(*window);
            if (!maximized) std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(maximized);
        request_close(*window);
        EXPECT_EQ(report(driver, "close_requested"), true);
        request_close(*window);
        EXPECT_EQ(report(driver, "close_requested"), false);
        EXPECT_EQ(driver.wait_exit(), 0);
    }
    auto saved = read_json(file);
    ASSERT_TRUE(saved.contains("main")) << file;
    EXPECT_EQ(saved["main"]["maximized"], true);
    // The size kept is the normal one, to restore to.
    EXPECT_EQ(saved["main"]["width"], 1100);
    EXPECT_EQ(saved["main"]["height"], 700);

    DriverProcess again({"--test-page"}, home.environment(quiet_updater()), home.root());
    ASSERT_EQ(report(again, "ready"), true);
    auto window = find_window(again.pid());
    ASSERT_TRUE(window);
    bool maximized = false;
    for (int i = 0; i < 300 && !maximized; ++i) {
        maximized = window_maximized(*window);
        if (!maximized) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(maximized);
}

TEST(WindowHost, ZoomKeysReachThePageNavigationIsRefusedAndTheMinimumSizeHolds) {
    TempHome home;
    WindowManager wm(home);
    ASSERT_TRUE(wm.running());
    DriverProcess driver({"--test-page"}, home.environment(quiet_updater()), home.root());
    // window.open gives no window; the page's move to another address did not happen, so
    // the same page goes on reporting.
    EXPECT_EQ(report(driver, "window_open"), nlohmann::json::parse(R"({"ok":true})"));
    auto width = report(driver, "width");
    ASSERT_EQ(report(driver, "ready"), true);
    auto window = find_window(driver.pid());
    ASSERT_TRUE(window);
    xdotool("windowfocus --sync " + std::to_string(*window));
    xdotool("key ctrl+plus");
    auto key = report(driver, "key");
    EXPECT_EQ(key["key"], "+");
    EXPECT_EQ(key["width"], width) << "the page was zoomed";
    xdotool("key ctrl+minus");
    key = report(driver, "key");
    EXPECT_EQ(key["key"], "-");
    EXPECT_EQ(key["width"], width) << "the page was zoomed";
    // The window cannot be made smaller than 700 x 400.
    move_resize(*window, 20, 20, 500, 300);
    std::optional<WindowGeometry> g;
    for (int i = 0; i < 300; ++i) {
        g = window_geometry(*window);
        if (g && g->width != 1100) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(g);
    EXPECT_EQ(g->width, 700);
    EXPECT_EQ(g->height, 400);
    request_close(*window);
    EXPECT_EQ(report(driver, "close_requested"), true);
}

TEST(WindowHost, FileDialogsAnswerWithPathsOrNull) {
    TempHome home;
    WindowManager wm(home);
    ASSERT_TRUE(wm.running());
    { std::ofstream(home.home() / "notes.txt") << "x"; }
    DriverProcess driver({"--test-page"}, home.environment(quiet_updater()), home.root());
    ASSERT_EQ(report(driver, "ready"), true);
    auto window = find_window(driver.pid());
    ASSERT_TRUE(window);
    // Waits for the dialog and gives it the keyboard.
    auto dialog = [&](const std::string& title) {
        auto found = find_window_titled(title);
        if (found) xdotool("windowfocus --sync " + std::to_string(*found));
        return found.has_value();
    };

    // Save: the suggested name in the suggested folder, accepted with Enter. The window
    // loses the focus to the dialog and gets it back.
    xdotool("windowfocus --sync " + std::to_string(*window));
    xdotool("key ctrl+s");
    ASSERT_TRUE(dialog("Save test"));
    EXPECT_EQ(report(driver, "focus"), false);
    xdotool("key --delay 100 Return");
    EXPECT_EQ(report(driver, "save"), nlohmann::json({{"ok", (home.home() / "report.txt").string()}}));
    EXPECT_EQ(report(driver, "focus"), true);

    // Open with several allowed: a typed path gives a list of one.
    xdotool("windowfocus --sync " + std::to_string(*window));
    xdotool("key ctrl+o");
    ASSERT_TRUE(dialog("Open test"));
    xdotool("type --delay 50 '" + (home.home() / "notes.txt").string() + "'");
    xdotool("key --delay 200 Return");
    EXPECT_EQ(report(driver, "open"),
              nlohmann::json({{"ok", nlohmann::json::array({(home.home() / "notes.txt").string()})}}));

    // Cancelled: null.
    xdotool("windowfocus --sync " + std::to_string(*window));
    xdotool("key ctrl+o");
    ASSERT_TRUE(dialog("Open test"));
    xdotool("key --delay 100 Escape");
    EXPECT_EQ(report(driver, "open"), nlohmann::json({{"ok", nullptr}}));
}

TEST(WindowHost, SecondStartHandsOverWithoutARuntimeFolder) {
    // Without $XDG_RUNTIME_DIR the guard's name is an abstract socket named after the
    // identifier and the user; a name of its own keeps this test apart from other copies.
    TempHome home;
    auto env = home.environment({"XDG_RUNTIME_DIR", "VELMORA_TEST_UPDATE_ENDPOINT=http://127.0.0.1:9/x",
                                 "VELMORA_TEST_IDENTIFIER=test.velmora.abstract" + std::to_string(::getpid())});
    DriverProcess first({"--test-page"}, env, home.root());
    ASSERT_TRUE(first.wait_line("SETUP"));
    DriverProcess second({"--test-page", "again"}, env, home.root());
    EXPECT_EQ(second.wait_exit(), 0);
    auto line = first.wait_line("SECOND_START ");
    ASSERT_TRUE(line);
    EXPECT_EQ(nlohmann::json::parse(line->substr(13))["args"].back(), "again");
}
