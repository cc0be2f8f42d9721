// The web view's tunings (software compositing without a GPU, the document-viewer cache
// model, no page cache) keep the page looking and scrolling the same: the program itself is
// started with them and with WebKit's defaults on the same store, and the window's pixels are
// compared, at start and after the host list has been scrolled with the mouse wheel.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "window_test_env.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

using velmora::testing::read_file;

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds guard = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return cond();
}

// Enough hosts that the sidebar's list scrolls.
std::string store_with_hosts() {
    std::string hosts;
    for (int i = 1; i <= 40; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "host-%02d", i);
        hosts += std::string(i > 1 ? "," : "") + R"({"name":")" + name + R"(","address":"10.0.0.)" + std::to_string(i) +
                 R"(","port":22,"user":"ops","key_path":"","tunnels":[]})";
    }
    return R"({"version":1,"hosts":[)" + hosts +
           R"(],"settings":{"scrollback":10000,"font_size":14,"paste_dir":"~/velmora-paste","voice_model":"","voice_lang":"","language":"de"}})";
}

struct Shots {
    fs::path start, scrolled;
};

// Starts the program with VELMORA_WEBVIEW_DEFAULTS=`defaults` and saves the window at start
// and after four wheel steps over the host list.
std::optional<Shots> shoot(const std::string& defaults, const fs::path& out) {
    TempHome home;
    WindowManager wm(home);
    if (!wm.running()) return std::nullopt;
    const fs::path data = home.root() / "data";
    fs::create_directories(data);
    std::ofstream(data / "store.json") << store_with_hosts();
    DriverProcess app(fs::path(VELMORA_PROGRAM), {},
                      home.environment({"VELMORA_DATA_DIR=" + data.string(), "https_proxy=http://127.0.0.1:9",
                                        "HTTPS_PROXY=http://127.0.0.1:9", "VELMORA_WEBVIEW_DEFAULTS=" + defaults}),
                      home.root());
    auto id = find_window(app.pid());
    if (!id) return std::nullopt;
    auto at = window_geometry(*id);
    if (!at) return std::nullopt;
    const fs::path log = data / "logs" / "current.jsonl";
    if (!wait_for([&] { return read_file(log).find("\"ui_ready\"") != std::string::npos; })) return std::nullopt;
    // The page's entry animation and the host list's first paint are over well before this.
    std::this_thread::sleep_for(3s);
    // The pointer rests outside the window, so no hover colours a row.
    xdotool("mousemove --sync 1270 790");
    const std::string tag = defaults.empty() ? "tuned" : "defaults";
    Shots shots{out / (tag + "-start.png"), out / (tag + "-scrolled.png")};
    if (!save_screenshot_png(*at, shots.start)) return std::nullopt;
    xdotool("mousemove --sync " + std::to_string(at->x + 125) + " " + std::to_string(at->y + 300));
    xdotool("click --repeat 4 --delay 150 5");
    std::this_thread::sleep_for(1s);
    xdotool("mousemove --sync 1270 790");
    std::this_thread::sleep_for(1s);
    if (!save_screenshot_png(*at, shots.scrolled)) return std::nullopt;
    return shots;
}

// Number of pixels in which two screenshots differ by more than `fuzz` percent of the colour
// range (ImageMagick's absolute error count); -1 when they could not be compared.
long differing_pixels(const fs::path& a, const fs::path& b, int fuzz = 0) {
    std::string cmd = "compare -fuzz " + std::to_string(fuzz) + "% -metric AE '" + a.string() + "' '" + b.string() +
                      "' null: 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[128] = {};
    std::string out;
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    try {
        return std::stol(out);
    } catch (...) {
        return -1;
    }
}

}  // namespace

TEST(WindowTuning, ThePageLooksAndScrollsAsWithWebKitDefaults) {
    const fs::path out = fs::path(VELMORA_SOURCE_DIR) / "test-artifacts" / "window-tuning";
    fs::create_directories(out);
    auto tuned = shoot("", out);
    ASSERT_TRUE(tuned) << "the tuned program showed no ready page";
    auto defaults = shoot("all", out);
    ASSERT_TRUE(defaults) << "the program with WebKit's defaults showed no ready page";
    // The list did scroll: the two tuned shots differ.
    EXPECT_GT(differing_pixels(tuned->start, tuned->scrolled, 25), 1000);
    // Painting without GL rounds the edges of glyphs, icons and rounded corners a little
    // differently: about 1.5 % of the pixels change by a few steps, a few dozen (the crossing
    // of the close button's strokes) by up to a third of the range. A shifted, missing or
    // recoloured part, or a list that scrolled differently, changes thousands strongly.
    for (const auto& [a, b] :
         {std::pair{tuned->start, defaults->start}, std::pair{tuned->scrolled, defaults->scrolled}}) {
        const long any = differing_pixels(a, b), strong = differing_pixels(a, b, 10);
        std::printf("%s: %ld pixels differ at all, %ld by more than 10 %%\n", a.filename().c_str(), any, strong);
        EXPECT_GE(strong, 0) << a << " " << b;
        EXPECT_LT(strong, 400) << a << " " << b;
        EXPECT_EQ(differing_pixels(a, b, 40), 0) << a << " " << b;
    }
}
