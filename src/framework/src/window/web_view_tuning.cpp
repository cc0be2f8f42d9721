/*
 * Turns an exception list and a GPU check into three switches and applies them in two steps: the
 * cache model to the context, the others to a view's settings. The decision is kept apart from
 * reading the environment and the disk, so it depends on its arguments alone.
 */
#include "window/web_view_tuning.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace velmora::framework {

namespace {

// Compares whole items after trimming spaces: "accel, cache" names "cache", while "pagecache" does
// not.
bool names(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item == name || item == "all") return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

WebViewTuning web_view_tuning(const char* defaults, bool has_gpu) {
    const std::string_view keep = defaults ? defaults : "";
    WebViewTuning t;
    t.software_compositing = !has_gpu && !names(keep, "accel");
    t.document_cache_model = !names(keep, "cache");
    t.no_page_cache = !names(keep, "pagecache");
    return t;
}

bool has_gpu_render_node() {
    std::error_code ec;
    // The error-code overloads turn a missing or unreadable directory into "no GPU" instead of an
    // exception.
    for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with("renderD")) return true;
    }
    return false;
}

void tune_web_context(WebKitWebContext* context, const WebViewTuning& tuning) {
    if (tuning.document_cache_model) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

void tune_web_view_settings(WebKitSettings* settings, const WebViewTuning& tuning) {
    if (tuning.software_compositing)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (tuning.no_page_cache) webkit_settings_set_enable_page_cache(settings, FALSE);
}

}  // namespace velmora::framework
