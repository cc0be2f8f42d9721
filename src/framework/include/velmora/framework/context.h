#pragma once
// The application context: the fixed record the framework starts the program from. It is
// built once, before the event loop, by generate_context() and only read afterwards.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/framework/assets.h"

namespace velmora::framework {

// The one window the program declares. Sizes are logical pixels.
struct WindowConfig {
    std::string label = "main";
    std::string title = "Velmora";
    std::string url = "index.html";  // a page file, relative to the asset root
    double width = 1100;
    double height = 700;
    double min_width = 700;
    double min_height = 400;
    bool decorations = false;  // no system frame: the page draws its own title strip
    bool shadow = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool visible = true;
    bool focus = true;
    bool maximized = false;
    bool fullscreen = false;
    bool drag_drop = true;      // dropped files reach the page as the drag-and-drop event
    bool zoom_hotkeys = false;  // Ctrl+Plus / Ctrl+Minus reach the page
};

struct SecurityConfig {
    // The policy text the page is served with, before the host adds its own sources.
    std::string csp;
    // Directives the framework must never add sources to.
    std::vector<std::string> csp_exempt;
};

// Settings of the updater plug-in, as one JSON object {"endpoints", "pubkey",
// "requireSignedVersion"} in that order (see to_json).
struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of a minisign public-key file (two lines)
    bool require_signed_version = true;
    nlohmann::ordered_json to_json() const;
};

// Which framework operations ("<module>|<operation>") the page may call. Every grant names
// the window "main" and the program's own page only.
class CommandAuthority {
public:
    explicit CommandAuthority(std::vector<std::string> operations, std::string window_label)
        : operations_(std::move(operations)), window_label_(std::move(window_label)) {}
    bool allows(std::string_view operation, std::string_view window_label, bool own_page) const;
    const std::vector<std::string>& operations() const { return operations_; }

private:
    std::vector<std::string> operations_;  // sorted
    std::string window_label_;
};

struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;  // reverse-domain; names the data folder and the single-instance name
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    UpdaterConfig updater;
    const AssetTable* assets = nullptr;  // the embedded page files; outlives the context
    std::optional<Icon> icon;
    CommandAuthority authority{{}, "main"};
};

// Builds the context over the embedded page files. Has no failure result.
AppContext generate_context(const AssetTable& assets);

}  // namespace velmora::framework
