// The application context of this program: names, the one window, the page policy, the
// updater settings and the command authority of the window "main".
#include "velmora/framework/context.h"

#include <algorithm>
#include <cmath>

#include "schemes.h"
#include "window_icon.h"

#ifndef VELMORA_UPDATE_ENDPOINT
#error "VELMORA_UPDATE_ENDPOINT must be set by the build"
#endif
#ifndef VELMORA_UPDATE_PUBKEY
#error "VELMORA_UPDATE_PUBKEY must be set by the build"
#endif

namespace velmora::framework {

namespace {

// Framework operations the page may call, as "<module>|<operation>". The set is the core's
// default set (application, events, images, menus, paths, resources, tray, web views, window
// queries) plus the window, clipboard, dialog and updater operations the page needs.
std::vector<std::string> granted_operations() {
    struct Module {
        const char* name;
        std::vector<const char*> operations;
    };
    const std::vector<Module> modules = {
        {"app",
         {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener", "remove_listener",
          "supports_multiple_windows"}},
        {"event", {"listen", "unlisten", "emit", "emit_to"}},
        {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
        {"menu",
         {"new",
          "append",
          "prepend",
          "insert",
          "remove",
          "remove_at",
          "items",
          "get",
          "popup",
          "create_default",
          "set_as_app_menu",
          "set_as_window_menu",
          "text",
          "set_text",
          "is_enabled",
          "set_enabled",
          "set_accelerator",
          "set_as_windows_menu_for_nsapp",
          "set_as_help_menu_for_nsapp",
          "is_checked",
          "set_checked",
          "set_icon"}},
        {"path",
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
        {"resources", {"close"}},
        {"tray",
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
          "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
        {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
        {"window",
         {"get_all_windows",
          "scale_factor",
          "inner_position",
          "outer_position",
          "inner_size",
          "outer_size",
          "is_fullscreen",
          "is_minimized",
          "is_maximized",
          "is_focused",
          "is_decorated",
          "is_resizable",
          "is_maximizable",
          "is_minimizable",
          "is_closable",
          "is_visible",
          "is_enabled",
          "title",
          "current_monitor",
          "primary_monitor",
          "monitor_from_point",
          "available_monitors",
          "cursor_position",
          "theme",
          "is_always_on_top",
          "activity_name",
          "scene_identifier",
          "internal_toggle_maximize",
          "close",
          "destroy",
          "minimize",
          "start_dragging",
          "toggle_maximize"}},
        {"clipboard", {"read_text", "write_text"}},
        {"dialog", {"open", "save"}},
        {"updater", {"check", "download_and_install"}},
    };
    std::vector<std::string> out;
    for (const auto& m : modules) {
        for (const char* op : m.operations) out.push_back(std::string(m.name) + "|" + op);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

bool CommandAuthority::allows(std::string_view operation, std::string_view window_label, bool own_page) const {
    if (!own_page || window_label != window_label_) return false;
    return std::binary_search(operations_.begin(), operations_.end(), operation,
                              [](auto a, auto b) { return std::string_view(a) < std::string_view(b); });
}

nlohmann::ordered_json UpdaterConfig::to_json() const {
    nlohmann::ordered_json out;
    out["endpoints"] = endpoints;
    out["pubkey"] = pubkey;
    out["requireSignedVersion"] = require_signed_version;
    return out;
}

AppContext generate_context(const AssetTable& assets) {
    AppContext context;
    context.product_name = "Velmora";
    context.version = "0.21.1";
    context.identifier = "app.velmora.desktop";
    context.windows.push_back(WindowConfig{});
    context.security.csp = std::string("default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src ") +
                           std::string(kCommandScheme) + ": " + std::string(kLoopbackHttpSource);
    context.security.csp_exempt = {"style-src"};
    context.updater.endpoints = {VELMORA_UPDATE_ENDPOINT};
    context.updater.pubkey = VELMORA_UPDATE_PUBKEY;
    context.updater.require_signed_version = true;
    context.assets = &assets;
    context.icon = draw_window_icon(64);
    context.authority = CommandAuthority(granted_operations(), "main");
    return context;
}

}  // namespace velmora::framework
