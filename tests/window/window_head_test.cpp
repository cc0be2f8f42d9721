// The pane head of a full tab strip in the real window: the program itself under Xvfb with
// openbox, its window made 1400 x 900, eight tabs opened with the keyboard (each attempt
// refused by a closed loopback port), then the last and the first tab shown. Wherever the
// shown tab stands, the head row shows the same parts at their whole width: a head that gave
// way (labels dropped, the status down to its dot) would show far fewer pixels that are not
// the head's or the view switch's background.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "window_road.h"

namespace fs = std::filesystem;
using namespace velmora::test;
using velmora::test::road::log_text;
using velmora::test::road::program_environment;
using velmora::test::road::search_x;
using velmora::test::road::search_y;
using velmora::test::road::side_colour;
using velmora::test::road::wait_for;
using namespace std::chrono_literals;

namespace {

// The terminal's background, which the view switch shares.
constexpr std::uint32_t term_colour = 0x0d1117;
constexpr int width = 1400, height = 900, tabs = 8;
// The head row below the 40 px title strip, right of the 250 px sidebar and its border,
// without its bottom border line.
constexpr int head_left = 251, head_top = 42, head_height = 34;

// A loopback port that nothing listens on: every connection attempt is refused at once.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

void click(const WindowGeometry& at, int x, int y) {
    xdotool("mousemove --sync " + std::to_string(at.x + x) + " " + std::to_string(at.y + y) + " click 1");
}

// Pixels of the head row that are neither the head's background nor the view switch's.
std::size_t head_ink(const WindowGeometry& at) {
    const WindowGeometry row{at.x + head_left, at.y + head_top, at.width - head_left, head_height};
    const auto side = screenshot_pixels_of(row, side_colour).value_or(0);
    const auto term = screenshot_pixels_of(row, term_colour).value_or(0);
    const auto all = static_cast<std::size_t>(row.width) * static_cast<std::size_t>(row.height);
    return all > side + term ? all - side - term : 0;
}

// The head's ink once it stopped changing (the layout follows a tab's selection in a frame).
std::size_t settled_ink(const WindowGeometry& at) {
    std::size_t last = head_ink(at);
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(100ms);
        const std::size_t now = head_ink(at);
        if (now == last && now > 0) return now;
        last = now;
    }
    return last;
}

}  // namespace

TEST(WindowHead, ShowsTheWholeHeadRowWithTheLastOfEightTabsShown) {
    const int port = closed_port();
    ASSERT_NE(port, 0);
    TempHome home;
    WindowManager wm(home);
    ASSERT_TRUE(wm.running()) << "openbox did not start";
    const fs::path data = home.root() / "data";
    fs::create_directories(data);
    nlohmann::json store = {
        {"version", 1},
        {"hosts",
         {{{"name", "web"},
           {"address", "127.0.0.1"},
           {"port", port},
           {"user", "root"},
           {"key_path", ""},
           {"tunnels", nlohmann::json::array()}}}},
    };
    std::ofstream(data / "store.json") << store.dump();

    DriverProcess app(fs::path(VELMORA_PROGRAM), {}, program_environment(home, data), home.root());
    auto id = find_window(app.pid());
    ASSERT_TRUE(id) << "the program showed no window";
    ASSERT_TRUE(wait_for([&] { return log_text(data).find("ui_ready") != std::string::npos; })) << log_text(data);
    move_resize(*id, 0, 0, width, height);
    std::optional<WindowGeometry> g;
    ASSERT_TRUE(wait_for([&] {
        g = window_geometry(*id);
        return g && g->width == width && g->height == height;
    })) << "the window kept its size";
    const WindowGeometry sidebar{g->x, g->y + 100, 240, g->height - 200};
    auto dialog_shown = [&] { return screenshot_pixels_of(sidebar, side_colour).value_or(1) == 0; };
    auto dialog_gone = [&] { return screenshot_pixels_of(sidebar, side_colour).value_or(0) > 5000; };
    ASSERT_TRUE(wait_for(dialog_gone)) << "the page did not paint";

    // Each tab: the host's name in the search field and Enter opens a tab whose attempt is
    // refused; "OK" (focused) closes the failure's message.
    for (int i = 0; i < tabs; ++i) {
        click(*g, search_x, search_y);
        xdotool("key ctrl+a");
        xdotool("type --delay 20 web");
        xdotool("key Return");
        ASSERT_TRUE(wait_for(dialog_shown)) << "tab " << i + 1 << ": no failure message\n" << log_text(data);
        xdotool("key Return");
        ASSERT_TRUE(wait_for(dialog_gone)) << "tab " << i + 1 << ": the message stayed";
    }

    // The last tab, at the right end of the strip, is shown.
    const std::size_t last = settled_ink(*g);
    const fs::path shot = fs::path(VELMORA_SOURCE_DIR) / "test-artifacts" / "window-head-last-of-8.png";
    EXPECT_TRUE(save_screenshot_png(*g, shot)) << shot;
    // The first tab, at the left end: Ctrl+Tab goes round from the last.
    xdotool("key ctrl+Tab");
    std::size_t first = 0;
    ASSERT_TRUE(wait_for([&] {
        // The view switch stands under the first tab.
        const WindowGeometry under{g->x + head_left + 40, g->y + head_top, 60, head_height};
        return screenshot_pixels_of(under, term_colour).value_or(0) > 0;
    })) << "the first tab was not shown";
    first = settled_ink(*g);
    EXPECT_TRUE(
        save_screenshot_png(*g, fs::path(VELMORA_SOURCE_DIR) / "test-artifacts" / "window-head-first-of-8.png"));

    ASSERT_GT(first, 2000u) << "the head row shows nothing";
    EXPECT_GE(last * 10, first * 9) << "the head row gave way with the last tab shown: " << last << " against " << first
                                    << " pixels";
    EXPECT_GE(first * 10, last * 9) << "the head row gave way with the first tab shown: " << first << " against "
                                    << last << " pixels";
}

// A screen larger than the 1400 x 900 window, so that the whole window is on it.
int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
    if (!listing && !velmora::test::start_private_xvfb("1600x1000x24")) return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
