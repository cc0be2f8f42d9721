// Files dragged from another program onto the window reach the page as the drag-and-drop
// event with their paths. The drag source is a GTK window of this test process; the pointer
// is driven through XTEST by xdotool while this process serves its side of the drag.
#include <gtk/gtk.h>

#include <atomic>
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

class DragSource {
public:
    explicit DragSource(const fs::path& file) {
        gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
        uri_ = uri;
        g_free(uri);
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), "Drag source");
        gtk_window_set_default_size(GTK_WINDOW(window_), 160, 160);
        gtk_window_move(GTK_WINDOW(window_), 0, 0);
        GtkWidget* box = gtk_event_box_new();
        gtk_container_add(GTK_CONTAINER(window_), box);
        GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
        gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
        g_signal_connect(box, "drag-data-get", G_CALLBACK(&DragSource::on_get), this);
        gtk_widget_show_all(window_);
    }
    ~DragSource() { gtk_widget_destroy(window_); }

    // The centre of the source on the screen, once it is shown.
    std::pair<int, int> centre() {
        for (int i = 0; i < 300; ++i) {
            pump(50ms);
            GdkWindow* w = gtk_widget_get_window(window_);
            if (w && gtk_widget_get_mapped(window_)) {
                int x = 0, y = 0;
                gdk_window_get_origin(w, &x, &y);
                return {x + 80, y + 80};
            }
        }
        return {-1, -1};
    }

    // Serves GTK events for about `span`.
    static void pump(std::chrono::milliseconds span) {
        auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // Runs `steps` (xdotool calls) on another thread while serving GTK events here.
    static void drive(const std::vector<std::string>& steps) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            for (const auto& s : steps) xdotool(s);
            done = true;
        });
        while (!done) pump(10ms);
        t.join();
    }

private:
    static void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                       gpointer self) {
        const std::string& uri = static_cast<DragSource*>(self)->uri_;
        gchar* uris[] = {const_cast<gchar*>(uri.c_str()), nullptr};
        gtk_selection_data_set_uris(data, uris);
    }

    GtkWidget* window_ = nullptr;
    std::string uri_;
};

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

std::vector<std::string> path_between(std::pair<int, int> from, std::pair<int, int> to, int steps) {
    std::vector<std::string> out;
    for (int i = 1; i <= steps; ++i) {
        int x = from.first + (to.first - from.first) * i / steps;
        int y = from.second + (to.second - from.second) * i / steps;
        out.push_back("mousemove --sync " + std::to_string(x) + " " + std::to_string(y));
    }
    return out;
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
    std::vector<std::string> steps = {"mousemove --sync " + std::to_string(from.first) + " " +
                                          std::to_string(from.second),
                                      "mousedown 1"};
    for (auto& s : path_between(from, into, 12)) steps.push_back(s);
    DragSource::drive(steps);
    auto entered = next_report(driver, "drag_enter");
    EXPECT_EQ(entered, nlohmann::json::array({file.string()}));
    steps = path_between(into, outside, 12);
    steps.push_back("mouseup 1");
    DragSource::drive(steps);
    EXPECT_EQ(next_report(driver, "drag_leave"), nlohmann::json::array({file.string()}));

    // In and let go: enter, over, drop with the path.
    steps = {"mousemove --sync " + std::to_string(from.first) + " " + std::to_string(from.second),
             "mousedown 1"};
    for (auto& s : path_between(from, into, 12)) steps.push_back(s);
    steps.push_back("mousemove --sync " + std::to_string(into.first + 5) + " " + std::to_string(into.second + 5));
    steps.push_back("mouseup 1");
    DragSource::drive(steps);
    EXPECT_EQ(next_report(driver, "drag_enter"), nlohmann::json::array({file.string()}));
    EXPECT_EQ(next_report(driver, "drag_over"), nlohmann::json::array({file.string()}));
    EXPECT_EQ(next_report(driver, "drag_drop"), nlohmann::json::array({file.string()}));
}
