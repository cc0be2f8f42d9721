#pragma once
// Where the page and its command channel live in each host.
#include <string_view>

namespace velmora::framework {

// Window host: the page is served from velmora://localhost/, command calls are POSTs to
// velmora-ipc://localhost/<command>.
inline constexpr std::string_view kPageScheme = "velmora";
inline constexpr std::string_view kPageOrigin = "velmora://localhost";
inline constexpr std::string_view kCommandScheme = "velmora-ipc";
inline constexpr std::string_view kCommandBase = "velmora-ipc://localhost/";
// Loopback host: page and commands over plain http on 127.0.0.1; the host adds its exact
// origin (with port, http and ws) to connect-src when it serves the page.
inline constexpr std::string_view kLoopbackHttpSource = "http://127.0.0.1";
// The path under which the loopback host serves the bridge script.
inline constexpr std::string_view kBridgePath = "/__velmora__/bridge.js";

}  // namespace velmora::framework
