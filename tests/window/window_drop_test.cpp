// Files dragged from another program onto the window reach the page as the drag-and-drop
// event with their paths. The drag source is a GTK window of this test process; the pointer
// is driven through XTEST by xdotool while this process serves its side of the drag.
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drag_source.h"
#include "window_test_env.h"

namespace fs = std::filesystem;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// The JSON value of the next "REPORT <name> <json>" line, serving GTK events while waiting.
nlohmann::json next_report(DriverProcess& driver, const std::string& name) {
    for (int i = 0; i < 600; ++i) {
        if (auto line = driver.wait_line("REPORT " + name + " ", 0ms))
            return nlohmann::json::parse(line->substr(8 + name.size()), nullptr, false);
        DragSource::pump(50ms);
    }
    ADD_FAILURE() << "no report " << name;
    return nullptr;
}

}  // namespace

TEST(WindowHost, DroppedFilesReachThePageWithTheirPaths) {
    TempHome home;
    WindowManager wm(home);
    ASSERT_TRUE(wm.running());
    fs::path file = home.home() / "dropped file.txt";
    std::ofstream(file) << "payload";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    DriverProcess driver({"--test-page"}, home.environment({"VELMORA_TEST_UPDATE_ENDPOINT=http://127.0.0.1:9/x"}),
                         home.root());
    ASSERT_EQ(next_report(driver, "ready"), true);
    auto window = find_window(driver.pid());
    ASSERT_TRUE(window);
    auto g = window_geometry(*window);
    ASSERT_TRUE(g);

    DragSource source(file);
    auto from = source.centre();
    ASSERT_GE(from.first, 0);
    std::pair<int, int> into{g->x + g->width / 2, g->y + g->height / 2};
    std::pair<int, int> outside{from.first, from.second};

    // In and out again: enter, then leave, nothing dropped.
    std::vector<std::string> steps = {
        "mousemove --sync " + std::to_string(from.first) + " " + std::to_string(from.second), "mousedown 1"};
    for (auto& s : path_between(from, into, 12)) steps.push_back(s);
    DragSource::drive(steps);
    auto entered = next_report(driver, "drag_enter");
    EXPECT_EQ(entered, nlohmann::json::array({file.string()}));
    steps = path_between(into, outside, 12);
    steps.push_back("mouseup 1");
    DragSource::drive(steps);
    EXPECT_EQ(next_report(driver, "drag_leave"), nlohmann::json::array({file.string()}));

    // In and let go: enter, over, drop with the path.
    steps = {"mousemove --sync " + std::to_string(from.first) + " " + std::to_string(from.second), "mousedown 1"};
    for (auto& s : path_between(from, into, 12)) steps.push_back(s);
    steps.push_back("mousemove --sync " + std::to_string(into.first + 5) + " " + std::to_string(into.second + 5));
    steps.push_back("mouseup 1");
    DragSource::drive(steps);
    EXPECT_EQ(next_report(driver, "drag_enter"), nlohmann::json::array({file.string()}));
    EXPECT_EQ(next_report(driver, "drag_over"), nlohmann::json::array({file.string()}));
    EXPECT_EQ(next_report(driver, "drag_drop"), nlohmann::json::array({file.string()}));
}
