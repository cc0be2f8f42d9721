/*
 * Stores the geometry and state of windows in one JSON file and keeps the entry of each tracked
 * window current. Reading is lenient and drops entries without a usable size, while writing
 * replaces the file as a whole. The tracker connects GTK signals to record_geometry, which
 * refreshes the record in memory, and to write, which merges that record into the file. Moves and
 * resizes go through a timer; state changes and closing are written at once. restore seeds the
 * same record, so a window that opens maximised still has a normal size to save.
 */
#include "plugins/window_state.h"

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "velmora/platform/files.h"

namespace velmora::framework::plugins {
namespace {

// Gives nothing for a missing key, a non-integer such as 800.0 or a value beyond one million
// either way. The bounds also keep later sums such as x + w within the range of int.
std::optional<int> int_field(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    auto v = it->get<long long>();
    if (v < -1000000 || v > 1000000) return std::nullopt;
    return static_cast<int>(v);
}

bool bool_field(const nlohmann::json& o, const char* key, bool fallback) {
    auto it = o.find(key);
    return (it != o.end() && it->is_boolean()) ? it->get<bool>() : fallback;
}

}  // namespace

WindowStates load_window_states(const std::filesystem::path& file) {
    WindowStates states;
    auto text = platform::read_whole_file(file);
    if (!text) return states;
    // With exceptions off, a text that does not parse yields a discarded value, which is not an
    // object and so ends in the empty map.
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object()) return states;
    for (const auto& [label, o] : doc.items()) {
        if (!o.is_object()) continue;
        WindowStateRecord r;
        auto w = int_field(o, "width"), h = int_field(o, "height");
        if (!w || !h || *w <= 0 || *h <= 0) continue;
        r.width = *w;
        r.height = *h;
        r.x = int_field(o, "x");
        r.y = int_field(o, "y");
        // A position counts only as a pair: x 40 without a y leaves both empty, and restore then
        // does not move the window.
        if (!r.x || !r.y) r.x = r.y = std::nullopt;
        r.maximized = bool_field(o, "maximized", false);
        r.visible = bool_field(o, "visible", true);
        r.decorated = bool_field(o, "decorated", true);
        r.fullscreen = bool_field(o, "fullscreen", false);
        states[label] = r;
    }
    return states;
}

ErrorOr<void> save_window_states(const std::filesystem::path& file, const WindowStates& states) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [label, r] : states) {
        nlohmann::ordered_json o;
        o["width"] = r.width;
        o["height"] = r.height;
        if (r.x && r.y) {
            o["x"] = *r.x;
            o["y"] = *r.y;
        }
        o["maximized"] = r.maximized;
        o["visible"] = r.visible;
        o["decorated"] = r.decorated;
        o["fullscreen"] = r.fullscreen;
        doc[label] = std::move(o);
    }
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    auto saved = platform::save_atomically(file, doc.dump(2) + "\n");
    if (!saved) return fail("window state: " + saved.error().message);
    return {};
}

struct WindowStateTracker::Impl {
    GtkWindow* window = nullptr;
    std::string label;
    std::filesystem::path file;
    std::uint32_t flags = 0;
    WindowStateRecord current;
    // False until a normal size has been recorded or a saved record restored; write does nothing
    // before that, since load_window_states would discard a record of size 0.
    bool have_geometry = false;
    guint pending_save = 0;
    gulong handlers[3] = {};

    void record_geometry() {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        GdkWindowState st = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
        current.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
        current.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
        current.visible = gtk_widget_get_visible(GTK_WIDGET(window));
        current.decorated = gtk_window_get_decorated(window);
        // Keep the normal geometry while maximised or full screen, so that the window
        // restores to it after a restart.
        if (!current.maximized && !current.fullscreen && gdk && !(st & GDK_WINDOW_STATE_ICONIFIED)) {
            int w = 0, h = 0, x = 0, y = 0;
            gtk_window_get_size(window, &w, &h);
            gtk_window_get_position(window, &x, &y);
            if (w > 0 && h > 0) {
                current.width = w;
                current.height = h;
                current.x = x;
                current.y = y;
                have_geometry = true;
            }
        }
    }

    void write() {
        if (!have_geometry) return;
        // The file is read again on every write so that entries of other labels survive; only this
        // window's own entry is replaced.
        WindowStates all = load_window_states(file);
        all[label] = current;
        (void)save_window_states(file, all);  // a lost state is not worth an error
    }

    // The first event starts the timer and later ones are absorbed: configure events at 0, 100 and
    // 350 ms give one save at about 400 ms, with the geometry the window has then.
    void schedule_save() {
        if (pending_save) return;
        pending_save = g_timeout_add(400, &Impl::on_save_timer, this);
    }

    static gboolean on_save_timer(gpointer user) {
        auto* self = static_cast<Impl*>(user);
        // Cleared first because returning G_SOURCE_REMOVE ends this source; a stale id would block
        // further timed saves and make the destructor remove a source that is gone.
        self->pending_save = 0;
        self->record_geometry();
        self->write();
        return G_SOURCE_REMOVE;
    }

    static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer user) {
        static_cast<Impl*>(user)->schedule_save();
        return FALSE;
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer user) {
        auto* self = static_cast<Impl*>(user);
        self->record_geometry();
        self->write();
        return FALSE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer user) {
        auto* self = static_cast<Impl*>(user);
        self->record_geometry();
        self->write();
        return FALSE;
    }
};

WindowStateTracker::WindowStateTracker(GtkWindow* window, std::string label, std::filesystem::path file,
                                       std::uint32_t flags)
    : impl_(std::make_unique<Impl>()) {
    impl_->window = window;
    impl_->label = std::move(label);
    impl_->file = std::move(file);
    impl_->flags = flags;
    impl_->handlers[0] = g_signal_connect(window, "configure-event", G_CALLBACK(&Impl::on_configure), impl_.get());
    impl_->handlers[1] = g_signal_connect(window, "window-state-event", G_CALLBACK(&Impl::on_window_state),
                                          impl_.get());
    impl_->handlers[2] = g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), impl_.get());
}

// The timer and the handlers carry a raw pointer to Impl, so they are taken off before impl_ is
// freed.
WindowStateTracker::~WindowStateTracker() {
    if (impl_->pending_save) g_source_remove(impl_->pending_save);
    for (gulong h : impl_->handlers)
        if (h && GTK_IS_WINDOW(impl_->window)) g_signal_handler_disconnect(impl_->window, h);
}

namespace {

// Whether the rectangle shows at least partly on one of the display's monitors; a position
// saved on a monitor that is gone now is not applied.
bool on_some_monitor(int x, int y, int w, int h) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkRectangle g;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
        // Strict comparisons demand a real overlap: on a 1920 wide monitor at 0, a window saved at
        // x 1900 can count, one at x 1920 does not.
        if (x < g.x + g.width && x + w > g.x && y < g.y + g.height && y + h > g.y) return true;
    }
    return false;
}

}  // namespace

bool WindowStateTracker::restore() {
    auto states = load_window_states(impl_->file);
    auto it = states.find(impl_->label);
    if (it == states.end()) return false;
    const WindowStateRecord& r = it->second;
    GtkWindow* w = impl_->window;
    // The flags choose only what is applied here; saving writes every item whatever the flags.
    std::uint32_t f = impl_->flags;
    if (f & kStateDecorations) gtk_window_set_decorated(w, r.decorated);
    if (f & kStateSize) gtk_window_resize(w, r.width, r.height);
    if ((f & kStatePosition) && r.x && r.y && on_some_monitor(*r.x, *r.y, r.width, r.height))
        gtk_window_move(w, *r.x, *r.y);
    if ((f & kStateMaximized) && r.maximized) gtk_window_maximize(w);
    if ((f & kStateFullscreen) && r.fullscreen) gtk_window_fullscreen(w);
    // Without this seed, a window that opens maximised and is closed that way would have no normal
    // size recorded, and write would save nothing.
    impl_->current = r;
    impl_->have_geometry = true;
    return (f & kStateVisible) && r.visible;
}

void WindowStateTracker::save_now() {
    impl_->record_geometry();
    impl_->write();
}

}  // namespace velmora::framework::plugins
