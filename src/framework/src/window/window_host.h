#pragma once
// The window host: one GTK 3 window "main" without a system frame holding a WebKitGTK web
// view that shows the embedded page from velmora://localhost/ and sends command calls as
// POSTs to velmora-ipc://localhost/<command>. Also carries the plug-ins that need a window
// (dialog, clipboard, updater, window state, single instance). UI thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core.h"
#include "host.h"
#include "window/media_permission.h"
#include "window/page_pump.h"

namespace velmora::framework {

namespace plugins {
class SingleInstance;
class WindowStateTracker;
class UpdaterPlugin;
}  // namespace plugins

class WindowHost;

// File drops onto the view become the page's drag-and-drop event (drag_drop.cpp).
struct FileDropHandler;
struct FileDropDeleter {
    void operator()(FileDropHandler* handler) const;
};
std::unique_ptr<FileDropHandler, FileDropDeleter> attach_file_drops(WindowHost& host);

class WindowHost final : public Host, public Window {
public:
    explicit WindowHost(Core& core);
    ~WindowHost() override;

    // Host
    int run() override;
    Window* window(std::string_view label) override;
    void framework_call(FrameworkCall call, Reply reply) override;

    // Window
    std::string label() const override { return config_.label; }
    ErrorOr<void> unminimize() override;
    ErrorOr<void> set_focus() override;

    // Used by the scheme handlers and the drag-and-drop glue.
    Core& core() { return core_; }
    WebKitWebView* view() { return view_; }
    GtkWindow* gtk_window() { return window_; }
    PagePump& pump() { return *pump_; }
    // Whether a request comes from our own page in our own view.
    bool is_own_page(WebKitWebView* view) const;
    void emit(const std::string& event, const nlohmann::json& payload);

private:
    bool create_window();
    WebKitWebContext* make_web_context();
    void connect_signals();
    void window_operation(const FrameworkCall& call, Reply& reply);
    void request_close();
    void destroy_window();

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_focus(GtkWidget*, GdkEventFocus*, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
    static gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer self);
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);

    Core& core_;
    WindowConfig config_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::shared_ptr<PagePump> pump_;
    std::unique_ptr<plugins::SingleInstance> single_instance_;
    std::unique_ptr<plugins::WindowStateTracker> window_state_;
    std::unique_ptr<plugins::UpdaterPlugin> updater_;
    struct Press {
        guint button;
        gint x_root, y_root;
        guint32 time;
    };
    std::optional<Press> last_press_;
    // When the user last pressed a key or a mouse button in the view (user-media requests).
    std::optional<InputClock::time_point> last_input_;
    bool page_alive_ = false;
    bool destroyed_ = false;
    std::unique_ptr<FileDropHandler, FileDropDeleter> drops_;
};

// The scheme handlers of the page and of command calls (page_schemes.cpp).
void register_schemes(WebKitWebContext* context, WindowHost& host);

}  // namespace velmora::framework
