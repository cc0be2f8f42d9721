#pragma once
// Another X client that drags files: a GTK window of the test process offering one file as
// "text/uri-list". The pointer is driven through XTEST by xdotool on another thread while this
// thread serves the source's side of the drag.
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

class DragSource {
public:
    explicit DragSource(const std::filesystem::path& file);
    ~DragSource();
    DragSource(const DragSource&) = delete;
    DragSource& operator=(const DragSource&) = delete;

    // The centre of the source on the screen once it is shown; (-1, -1) when it never was.
    std::pair<int, int> centre();

    // Serves GTK events for about `span`.
    static void pump(std::chrono::milliseconds span);
    // Runs `steps` (xdotool arguments) on another thread while serving GTK events here.
    static void drive(const std::vector<std::string>& steps);

private:
    static void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self);
    GtkWidget* window_ = nullptr;
    std::string uri_;
};

// xdotool steps that move the pointer from `from` to `to` in `steps` even steps.
std::vector<std::string> path_between(std::pair<int, int> from, std::pair<int, int> to, int steps);

}  // namespace velmora::test
