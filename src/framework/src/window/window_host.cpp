/*
 * Runs the program's GTK window and the web view inside it. Startup goes from the single-instance
 * guard through GTK and window creation into the core's loop; after that, GTK and WebKit signals
 * drive static handlers that receive the host as user data. These handlers share a little state:
 * page_alive_ decides how a close request is met, last_input_ whether the microphone may be used,
 * and destroyed_ marks the window pointer as dead. Events for the page leave through the pump.
 */
#include "window/window_host.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "plugins/clipboard.h"
#include "plugins/dialog.h"
#include "plugins/single_instance.h"
#include "plugins/updater_plugin.h"
#include "plugins/window_state.h"
#include "schemes.h"
#include "window/drag_region_script.h"
#include "window/web_view_tuning.h"

namespace velmora::framework {

std::unique_ptr<Host> make_window_host(Core& core) { return std::make_unique<WindowHost>(core); }

// Keeps the configuration labelled "main". If several carry that label the last one wins; if none
// does, config_ keeps its initial value.
WindowHost::WindowHost(Core& core) : core_(core) {
    for (const auto& w : core_.context().windows)
        if (w.label == "main") config_ = w;
}

// The helpers attached to the window go first, while the widget still exists. Destroying the
// widget then fires on_destroy on this host; its resets and its detach find nothing left to do.
WindowHost::~WindowHost() {
    drops_.reset();
    window_state_.reset();
    if (pump_) pump_->detach();
    if (window_ && !destroyed_) {
        destroyed_ = true;
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
}

// Gives null once the window is destroyed, so callers cannot reach a dead widget through it.
Window* WindowHost::window(std::string_view label) {
    return (window_ && !destroyed_ && label == config_.label) ? this : nullptr;
}

int WindowHost::run() {
    const PluginSet& plugins = core_.plugins();
    if (plugins.has(PluginSet::Kind::single_instance)) {
        auto guard = plugins::SingleInstance::acquire(core_.context().identifier);
        // Three outcomes: an error is printed and the start goes on without a guard, a null guard
        // means another copy took over, and a real guard is kept in the member for as long as the
        // host needs it.
        if (!guard) {
            std::fprintf(stderr, "%s\n", guard.error().message.c_str());
        } else if (!*guard) {
            return 0;  // handed over to the running copy
        } else {
            single_instance_ = std::move(*guard);
        }
    }
    // Unlike gtk_init, this returns false without a display instead of ending the process, so run
    // can report the failure itself.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "Fenster konnte nicht starten: no display\n");
        return 1;
    }
    g_set_prgname(core_.context().identifier.c_str());
    g_set_application_name(core_.context().product_name.c_str());
    if (!create_window()) return 1;
    // Listening begins only after the window exists, so a second start reported here finds a
    // window to act on.
    if (single_instance_) {
        single_instance_->listen([this](std::vector<std::string> args, std::string cwd) {
            const auto& callback = core_.plugins().on_second_start;
            if (!callback) return;
            try {
                callback(core_, std::move(args), std::move(cwd));
            } catch (...) {
                // A failing second-start callback is ignored.
            }
        });
    }
    return core_.run_loop();
}

// The web view's storage (local storage, caches) lives in a folder of its own, "webview" in
// the per-user data folder (its cache in the user's cache folder), so that it neither mixes
// with the program's files nor is shared with other programs, and survives restarts.
WebKitWebContext* WindowHost::make_web_context() {
    std::string data, cache;
    // Without a data folder the string stays empty and is passed on as null, which leaves the
    // choice of folder to WebKit.
    if (auto dir = core_.app_data_dir()) data = (*dir / "webview").string();
    const char* xdg_cache = std::getenv("XDG_CACHE_HOME");
    // An empty XDG_CACHE_HOME counts as unset. With the home folder /home/u the cache then goes to
    // /home/u/.cache, followed by the identifier and "webview".
    std::filesystem::path cache_root = xdg_cache && *xdg_cache ? std::filesystem::path(xdg_cache)
                                       : AppHandle::home_dir() ? *AppHandle::home_dir() / ".cache"
                                                               : std::filesystem::path();
    if (!cache_root.empty()) cache = (cache_root / core_.context().identifier / "webview").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.empty() ? nullptr : data.c_str(), "base-cache-directory",
        cache.empty() ? nullptr : cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the manager.
    g_object_unref(manager);
    return context;
}

// The order matters throughout: the context is tuned and given its schemes before the view is
// made, the pump exists before signals are connected, and the page loads last.
bool WindowHost::create_window() {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, config_.title.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(config_.width), static_cast<int>(config_.height));
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config_.min_width);
    hints.min_height = static_cast<int>(config_.min_height);
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(window_, config_.decorations);
    gtk_window_set_resizable(window_, config_.resizable);
    if (const auto& icon = core_.context().icon;
        icon && icon->width && icon->height && icon->rgba.size() == std::size_t(icon->width) * icon->height * 4) {
        // GdkPixbuf does not copy these pixels, so the icon in the core's context must stay
        // unchanged and alive while the pixbuf is in use. The size check above demands four bytes
        // per pixel: 4096 bytes for a 32 by 32 icon.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                     static_cast<int>(icon->width), static_cast<int>(icon->height),
                                                     static_cast<int>(icon->width * 4), nullptr, nullptr);
        gtk_window_set_icon(window_, pixbuf);
        g_object_unref(pixbuf);
    }

    const WebViewTuning tuning = web_view_tuning(std::getenv("VELMORA_WEBVIEW_DEFAULTS"), has_gpu_render_node());
    WebKitWebContext* context = make_web_context();
    tune_web_context(context, tuning);
    register_schemes(context, *this);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Both scripts run before the page's own scripts, and only in the top frame, so embedded
    // frames get neither the bridge nor window dragging.
    for (std::string_view source : {core_.bridge_script(), std::string_view(kDragRegionScript)}) {
        // A string_view need not end in a zero byte, but WebKit expects a C string.
        std::string code(source);
        WebKitUserScript* script = webkit_user_script_new(code.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                          nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    // The context and the content manager can be set only at construction, hence g_object_new with
    // properties.
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(context);  // the view holds it
    // The settings object belongs to the view and is not released here.
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    tune_web_view_settings(settings, tuning);
    enable_media_capture(settings, mock_capture_requested(std::getenv("VELMORA_TEST_MOCK_CAPTURE")));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    // on_load_changed uses pump_ without a null check, so the pump has to exist before the signals
    // are connected.
    pump_ = std::make_shared<PagePump>(view_);
    connect_signals();
    if (config_.drag_drop) drops_ = attach_file_drops(*this);

    bool show = config_.visible;
    if (core_.plugins().has(PluginSet::Kind::window_state)) {
        auto dir = core_.app_data_dir();
        if (dir) {
            window_state_ = std::make_unique<plugins::WindowStateTracker>(
                window_, config_.label, *dir / core_.plugins().window_state_file, core_.plugins().window_state_flags);
            // A successful restore shows the window even if the configuration says hidden. Without
            // a data folder there is no tracker and the configured value stands.
            if (window_state_->restore()) show = true;
        }
    }
    if (core_.plugins().has(PluginSet::Kind::updater)) updater_ = std::make_unique<plugins::UpdaterPlugin>(core_);

    std::string url = std::string(kPageOrigin) + "/" + config_.url;
    // Started after the handlers are connected, so the commit that sets page_alive_ and the policy
    // check for this first navigation are not missed.
    webkit_web_view_load_uri(view_, url.c_str());
    // Showing everything first marks the view as visible too. Hiding only the window afterwards
    // means that showing the window later is enough to bring both back.
    gtk_widget_show_all(GTK_WIDGET(window_));
    if (!show) gtk_widget_hide(GTK_WIDGET(window_));
    else if (config_.focus) gtk_window_present(window_);
    return true;
}

// Every handler gets this as a raw pointer. Both focus signals share one handler, which tells them
// apart by the event itself.
void WindowHost::connect_signals() {
    g_signal_connect(window_, "delete-event", G_CALLBACK(&WindowHost::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&WindowHost::on_destroy), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&WindowHost::on_focus), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&WindowHost::on_focus), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(&WindowHost::on_button_press), this);
    g_signal_connect(view_, "key-press-event", G_CALLBACK(&WindowHost::on_key_press), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(&WindowHost::on_permission_request), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WindowHost::on_load_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WindowHost::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&WindowHost::on_create), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WindowHost::on_web_process_terminated), this);
}

bool WindowHost::is_own_page(WebKitWebView* view) const {
    if (!view || view != view_) return false;
    const char* uri = webkit_web_view_get_uri(view);
    // The trailing slash makes the origin match as a whole; without it, a longer host name that
    // merely begins with ours would pass.
    std::string prefix = std::string(kPageOrigin) + "/";
    return uri && std::string_view(uri).starts_with(prefix);
}

void WindowHost::emit(const std::string& event, const nlohmann::json& payload) {
    // Before create_window has made the pump there is no page to tell, and the event is dropped.
    if (pump_) pump_->push_event(event, payload);
}

ErrorOr<void> WindowHost::unminimize() {
    if (!window_ || destroyed_) return fail("window not found");
    gtk_window_deiconify(window_);
    return {};
}

ErrorOr<void> WindowHost::set_focus() {
    if (!window_ || destroyed_) return fail("window not found");
    // Presenting a hidden window would show it; the focus request leaves hidden windows hidden.
    if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return {};
    gtk_window_present(window_);
    return {};
}

// --- closing ------------------------------------------------------------------------------

// The page decides: it hears close-requested and destroys the window unless a handler keeps
// it open. Without a live page (it failed to load, or its process died) nobody could answer,
// so the window closes at once.
void WindowHost::request_close() {
    // page_alive_ becomes true only when a page commits, so a close during the very first load
    // does not wait for an answer.
    if (page_alive_) emit("window:close-requested", nullptr);
    else destroy_window();
}

void WindowHost::destroy_window() {
    if (!window_ || destroyed_) return;
    // The state must be saved before the widget is destroyed, because on_destroy discards the
    // tracker.
    if (window_state_) window_state_->save_now();
    gtk_widget_destroy(GTK_WIDGET(window_));
}

gboolean WindowHost::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<WindowHost*>(self)->request_close();
    // TRUE stops GTK's default handler, which would destroy the window before the page has
    // answered.
    return TRUE;
}

void WindowHost::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    // Set first, so that window() and the window operations already report the window as gone
    // while the rest is torn down. The view dies with its window, so the pump must let go of it
    // here.
    self->destroyed_ = true;
    self->drops_.reset();
    self->window_state_.reset();
    if (self->pump_) self->pump_->detach();
    self->core_.quit(0);  // closing the window ends the program
}

gboolean WindowHost::on_focus(GtkWidget*, GdkEventFocus* event, gpointer self) {
    // The payload is true when focus arrives and false when it leaves.
    static_cast<WindowHost*>(self)->emit("window:focus", event->in != 0);
    return FALSE;
}

gboolean WindowHost::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    // GTK reports a double click as two plain presses plus a separate double-press event; the test
    // skips that extra one. The stored button, root position and time are the values GTK asks for
    // when a window move begins.
    if (event->type == GDK_BUTTON_PRESS) {
        self->last_press_ = Press{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                  event->time};
        self->last_input_ = InputClock::now();
    }
    // FALSE passes the event on to the web view, which still has to handle the click.
    return FALSE;
}

gboolean WindowHost::on_key_press(GtkWidget*, GdkEventKey*, gpointer data) {
    // Any key counts, including modifiers and automatic repeats, and restarts the window of time
    // in which recording may begin.
    static_cast<WindowHost*>(data)->last_input_ = InputClock::now();
    return FALSE;
}

// User-media requests are answered here (media_permission.h); every other kind of request
// is left to WebKit, which denies what nobody answers.
gboolean WindowHost::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
    auto* self = static_cast<WindowHost*>(data);
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const MediaAsk ask{
        .own_page = self->is_own_page(view),
        .audio = webkit_user_media_permission_is_for_audio_device(media) != FALSE,
        .video = webkit_user_media_permission_is_for_video_device(media) != FALSE,
        .display = webkit_user_media_permission_is_for_display_device(media) != FALSE,
    };
    // Before any input last_input_ is empty and the request is denied. A request 4 seconds after a
    // click can pass, one 12 seconds after it cannot.
    if (allow_user_media(ask, self->last_input_, InputClock::now())) webkit_permission_request_allow(request);
    else webkit_permission_request_deny(request);
    // TRUE tells WebKit that the request has been answered.
    return TRUE;
}

void WindowHost::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WindowHost*>(data);
    // Until the commit the previous page is still in place and its frames are still valid, so the
    // generation changes here and not when loading starts. A page loaded after a crashed web
    // process also becomes alive again at this point.
    if (event == WEBKIT_LOAD_COMMITTED) {
        self->pump_->new_page();
        self->page_alive_ = true;
    }
}

gboolean WindowHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // A link that asks for a new window is dropped here, before WebKit would ask on_create for
        // a view.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        std::string prefix = std::string(kPageOrigin) + "/";
        // Navigation stays within our own origin; a missing address is refused as well.
        if (!uri || !std::string_view(uri).starts_with(prefix)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // Navigation inside our origin and other kinds of decision, such as those on responses, take
    // WebKit's default.
    return FALSE;
}

GtkWidget* WindowHost::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no new windows
}

void WindowHost::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    // Stays false until another page commits; meanwhile a close request destroys the window
    // directly.
    static_cast<WindowHost*>(data)->page_alive_ = false;
}

// --- framework operations ---------------------------------------------------------------

void WindowHost::framework_call(FrameworkCall call, Reply reply) {
    // A matching branch passes the reply on and returns. An unknown operation, or a plugin that is
    // not enabled, falls through to the rejection at the end, so the caller still gets an answer.
    if (call.module == "window") {
        window_operation(call, reply);
        return;
    }
    if (call.module == "dialog" && core_.plugins().has(PluginSet::Kind::dialog)) {
        if (call.operation == "open") return plugins::dialog_open(window_, call.args, std::move(reply));
        if (call.operation == "save") return plugins::dialog_save(window_, call.args, std::move(reply));
    }
    if (call.module == "clipboard" && core_.plugins().has(PluginSet::Kind::clipboard)) {
        if (call.operation == "read_text") return plugins::clipboard_read_text(std::move(reply));
        if (call.operation == "write_text") return plugins::clipboard_write_text(call.args, std::move(reply));
    }
    // updater_ exists only when the plugin is enabled, so the pointer doubles as that check.
    if (call.module == "updater" && updater_) {
        if (call.operation == "check") return updater_->check(std::move(reply));
        if (call.operation == "download_and_install") {
            ChannelPtr channel;
            // The progress channel is optional: without "onEvent" the updater gets a null channel.
            // A malformed reference rejects the call before any download starts.
            if (auto it = call.args.find("onEvent"); it != call.args.end()) {
                auto id = parse_channel_reference(*it);
                if (!id) return reply.reject(id.error().message);
                channel = pump_->channel(*id);
            }
            return updater_->download_and_install(std::move(channel), std::move(reply));
        }
    }
    // The text names the refused call, for example "dialog.open is not available in this build".
    reply.reject(call.module + "." + call.operation + " is not available in this build");
}

}  // namespace velmora::framework
