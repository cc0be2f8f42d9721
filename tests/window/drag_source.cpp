/*
 * Offers one file from a GTK window and lets xdotool move the pointer while the calling thread
 * keeps GTK running. GTK must be initialised before a DragSource is made. A caller gets the start
 * point from centre(), builds moves with path_between() and passes them to drive(); during the
 * drag GTK calls on_get for the URI.
 */
#include "drag_source.h"

#include <atomic>
#include <thread>

#include "window_test_env.h"

namespace velmora::test {

using namespace std::chrono_literals;

DragSource::DragSource(const std::filesystem::path& file) {
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    // The conversion returns null for a relative path, for example; the URI is then kept empty.
    uri_ = uri ? uri : "";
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

DragSource::~DragSource() { gtk_widget_destroy(window_); }

std::pair<int, int> DragSource::centre() {
    // Waits up to 300 * 50 ms, about 15 seconds, for the window to be mapped.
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

void DragSource::pump(std::chrono::milliseconds span) {
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        // Drains what is pending without blocking, so the time limit is checked again even when no
        // event arrives.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
}

void DragSource::drive(const std::vector<std::string>& steps) {
    std::atomic<bool> done{false};
    // GTK calls stay on the calling thread; the worker only runs xdotool, one step after another.
    std::thread t([&] {
        for (const auto& s : steps) xdotool(s);
        done = true;
    });
    while (!done) pump(10ms);
    t.join();
}

void DragSource::on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
    const std::string& uri = static_cast<DragSource*>(self)->uri_;
    gchar* uris[] = {const_cast<gchar*>(uri.c_str()), nullptr};
    gtk_selection_data_set_uris(data, uris);
}

std::vector<std::string> path_between(std::pair<int, int> from, std::pair<int, int> to, int steps) {
    std::vector<std::string> out;
    for (int i = 1; i <= steps; ++i) {
        // Multiplies before dividing, so rounding does not add up: 0 to 100 in 3 steps gives 33,
        // 66, 100. The start point is left out.
        int x = from.first + (to.first - from.first) * i / steps;
        int y = from.second + (to.second - from.second) * i / steps;
        out.push_back("mousemove --sync " + std::to_string(x) + " " + std::to_string(y));
    }
    return out;
}

}  // namespace velmora::test
