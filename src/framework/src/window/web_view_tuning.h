#pragma once
// Settings of the web view for a program that shows one local page and nothing else: no
// hardware-accelerated compositing where there is no GPU to accelerate with (it would load a
// software GL driver with its LLVM for nothing), a cache model for a single local document
// (no memory cache of pages, resources or DNS answers for a browsing that never happens) and
// no page cache (there is no history to go back in).
//
// `VELMORA_WEBVIEW_DEFAULTS` names tunings to leave at WebKit's defaults, comma-separated
// ("accel", "cache", "pagecache", or "all"); the memory benchmark measures each that way.
#include <string_view>

#include <webkit2/webkit2.h>

namespace velmora::framework {

struct WebViewTuning {
    bool software_compositing = true;  // hardware-acceleration policy "never" without a GPU
    bool document_cache_model = true;  // WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER
    bool no_page_cache = true;         // page cache off
};

// The tunings in force: all, except those that `defaults` names (the value of
// VELMORA_WEBVIEW_DEFAULTS; empty or null for none) and software compositing on a machine
// that has a GPU render node.
WebViewTuning web_view_tuning(const char* defaults, bool has_gpu);

// Whether the machine has a GPU render node (/dev/dri/renderD*).
bool has_gpu_render_node();

// Applies `tuning` to a web context before its first view is made, and to a view's settings.
void tune_web_context(WebKitWebContext* context, const WebViewTuning& tuning);
void tune_web_view_settings(WebKitSettings* settings, const WebViewTuning& tuning);

}  // namespace velmora::framework
