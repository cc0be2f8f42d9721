// The window operations of the page's command authority: the actions (minimize, toggle
// maximize, close, destroy, start dragging) and the read-only queries.
#include "window/window_host.h"

namespace velmora::framework {
namespace {

nlohmann::json size_json(int w, int h) { return {{"width", w}, {"height", h}}; }
nlohmann::json position_json(int x, int y) { return {{"x", x}, {"y", y}}; }

// A null monitor becomes JSON null, so callers can hand over a failed GDK lookup unchecked. GDK
// gives geometry in logical pixels, hence the multiplication by this monitor's own scale: 1920 ×
// 1080 at x = 1920 with scale 2 is reported as 3840 × 2160 at x = 3840.
nlohmann::json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    GdkRectangle g;
    gdk_monitor_get_geometry(monitor, &g);
    int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    // The model may be null, and building a JSON string from a null pointer is undefined, so that
    // case is written as an explicit JSON null.
    return {{"name", model ? nlohmann::json(model) : nlohmann::json(nullptr)},
            {"size", size_json(g.width * scale, g.height * scale)},
            {"position", position_json(g.x * scale, g.y * scale)},
            {"scaleFactor", scale}};
}

// An unrealized widget has no GdkWindow; the zero state then makes the minimized and fullscreen
// queries answer false.
GdkWindowState state_of(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

}  // namespace

// Matches the operation name against one branch after another; each branch replies and returns, so
// only an unmatched name reaches the rejection at the end.
void WindowHost::window_operation(const FrameworkCall& call, Reply& reply) {
    const std::string& op = call.operation;
    // A missing label means this window. A present one must equal the configured label, so a JSON
    // null or a number is rejected too.
    if (auto it = call.args.find("label"); it != call.args.end() && *it != config_.label) {
        reply.reject("window not found");
        return;
    }
    // Must stay ahead of the GTK calls below, which all need a live window.
    if (!window_ || destroyed_) {
        reply.reject("window not found");
        return;
    }
    GtkWindow* w = window_;
    GtkWidget* widget = GTK_WIDGET(w);
    int scale = gtk_widget_get_scale_factor(widget);

    // Actions.
    if (op == "minimize") {
        // Iconifying is a request to the window manager, so the reply means "asked for"; an
        // is_minimized query right afterwards may still answer false.
        gtk_window_iconify(w);
        return reply.resolve(nullptr);
    }
    if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
        if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
        else gtk_window_maximize(w);
        return reply.resolve(nullptr);
    }
    if (op == "close") {
        // Reply first: closing can take away the page that waits for the answer.
        reply.resolve(nullptr);
        request_close();
        return;
    }
    if (op == "destroy") {
        // Same order as for close, but this goes straight to destroy_window without passing
        // through request_close.
        reply.resolve(nullptr);
        destroy_window();
        return;
    }
    if (op == "start_dragging") {
        // The window manager continues a drag from the button, root position and time of a real
        // press, so without a recorded one there is nothing to hand over.
        if (!last_press_) return reply.reject("no mouse button is pressed");
        gtk_window_begin_move_drag(w, static_cast<gint>(last_press_->button), last_press_->x_root, last_press_->y_root,
                                   last_press_->time);
        return reply.resolve(nullptr);
    }

    // Queries. Sizes and positions are physical pixels, as the page's units expect.
    GdkWindowState st = state_of(w);
    // GTK returns gboolean, an int; comparing with FALSE makes the JSON value true or false
    // instead of 1 or 0.
    if (op == "is_maximized") return reply.resolve(gtk_window_is_maximized(w) != FALSE);
    if (op == "is_minimized") return reply.resolve((st & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (op == "is_fullscreen") return reply.resolve((st & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (op == "is_focused") return reply.resolve(gtk_window_is_active(w) != FALSE);
    if (op == "is_decorated") return reply.resolve(gtk_window_get_decorated(w) != FALSE);
    if (op == "is_resizable") return reply.resolve(gtk_window_get_resizable(w) != FALSE);
    if (op == "is_visible") return reply.resolve(gtk_widget_get_visible(widget) != FALSE);
    if (op == "is_maximizable") return reply.resolve(config_.maximizable);
    if (op == "is_minimizable") return reply.resolve(config_.minimizable);
    if (op == "is_closable") return reply.resolve(config_.closable);
    if (op == "is_enabled") return reply.resolve(true);
    if (op == "is_always_on_top") return reply.resolve(false);
    // GTK returns null for a title that was never set; the page still gets a string.
    if (op == "title") return reply.resolve(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
    if (op == "scale_factor") return reply.resolve(scale);
    if (op == "get_all_windows") return reply.resolve(nlohmann::json::array({config_.label}));
    if (op == "inner_size") {
        return reply.resolve(
            size_json(gtk_widget_get_allocated_width(widget) * scale, gtk_widget_get_allocated_height(widget) * scale));
    }
    if (op == "outer_size") {
        int ww = 0, hh = 0;
        gtk_window_get_size(w, &ww, &hh);
        return reply.resolve(size_json(ww * scale, hh * scale));
    }
    // Both names share one answer, as the window has no system frame to set them apart.
    if (op == "inner_position" || op == "outer_position") {
        int x = 0, y = 0;
        gtk_window_get_position(w, &x, &y);
        return reply.resolve(position_json(x * scale, y * scale));
    }
    if (op == "theme") {
        // Stays FALSE when there are no default settings, which gives "light".
        gboolean dark = FALSE;
        if (GtkSettings* s = gtk_settings_get_default())
            g_object_get(s, "gtk-application-prefer-dark-theme", &dark, nullptr);
        return reply.resolve(dark ? "dark" : "light");
    }
    GdkDisplay* display = gtk_widget_get_display(widget);
    if (op == "current_monitor") {
        GdkWindow* gdk = gtk_widget_get_window(widget);
        return reply.resolve(monitor_json(gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr));
    }
    if (op == "primary_monitor") {
        GdkMonitor* m = gdk_display_get_primary_monitor(display);
        // Some displays name no primary monitor; the first one stands in, and with no monitors at
        // all the answer is null.
        if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
        return reply.resolve(monitor_json(m));
    }
    if (op == "available_monitors") {
        // Created as an array so that zero monitors give [] and not null.
        nlohmann::json list = nlohmann::json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        return reply.resolve(list);
    }
    if (op == "monitor_from_point") {
        // The point comes in physical pixels and GDK wants logical ones: x = 3001 at scale 2
        // becomes 1500.5, cut to 1500. A missing coordinate counts as 0.
        double x = call.args.value("x", 0.0), y = call.args.value("y", 0.0);
        return reply.resolve(monitor_json(
            gdk_display_get_monitor_at_point(display, static_cast<int>(x / scale), static_cast<int>(y / scale))));
    }
    if (op == "cursor_position") {
        GdkSeat* seat = gdk_display_get_default_seat(display);
        int x = 0, y = 0;
        // Without a seat the position stays 0, 0.
        if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        return reply.resolve(position_json(x * scale, y * scale));
    }
    reply.reject("window." + op + " is not available in this build");
}

}  // namespace velmora::framework
