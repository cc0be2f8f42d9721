#pragma once
// The seam between the framework core and the two hosts that show the page: the window host
// (GTK + WebKitGTK, src/window/) and the loopback host (HTTP on 127.0.0.1, for tests and for
// driving the program from outside). A host owns the transport; the core owns the routing.
//
// Contract for a host:
// - run() prepares the host (window, listener) and then calls core.run_loop(), which runs the
//   GLib default main context on the calling thread (the UI thread) until the application
//   ends, runs the set-up hook first thing in the loop and returns the process exit status.
//   A host that must act after the set-up hook (the loopback host prints its address then)
//   passes that as run_loop's `started` callback.
// - Every page call is handed to core.dispatch() on the UI thread, with an Invocation whose
//   channel resolver turns "__channel__:N" into a channel of the calling page
//   (parse_channel_reference does the parsing) and a Reply that answers the page once.
// - Channel messages use one encoding in every host, decoded by bridge.js:
//   text: {"channel":N,"message":<json>}   binary: 4 bytes N little-endian + raw bytes;
//   events (window close-requested, focus, drag-and-drop): {"event":"<name>","payload":<json>}.
// - bridge.js (core.bridge_script()) is injected ahead of the page's own scripts, and every page
//   response carries core.page_csp(<the host's own connect-src sources>).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/base/reply.h"
#include "velmora/framework/app.h"

namespace velmora::framework {

class Core;

// Where a call came from, for the command authority.
struct CallOrigin {
    std::string window_label = "main";
    bool own_page = true;  // the program's own page, not one loaded from elsewhere
};

// A framework operation the host or its plug-ins answer ("window", "dialog", "clipboard",
// "updater"), already checked against the command authority.
struct FrameworkCall {
    std::string module;
    std::string operation;
    nlohmann::json args;
    CallOrigin origin;
};

class Host {
public:
    virtual ~Host() = default;
    virtual int run() = 0;
    // The window with that label, nullptr when there is none.
    virtual Window* window(std::string_view /*label*/) { return nullptr; }
    // Answers a window/dialog/clipboard/updater operation. The default says that this host
    // has no window to carry it.
    virtual void framework_call(FrameworkCall call, Reply reply);
};

// The window host; defined in src/window/.
std::unique_ptr<Host> make_window_host(Core& core);

// The loopback host on 127.0.0.1:port (0 picks a free port).
std::unique_ptr<Host> make_loopback_host(Core& core, std::uint16_t port);

}  // namespace velmora::framework
