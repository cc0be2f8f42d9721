// Writing the records: keys in declaration order, `tunnels` only when not empty,
// `auto_start` only when true. The file is two-space pretty JSON without a final line feed;
// command results are compact.
#include "velmora/store/store.h"

namespace velmora::store {
namespace {

using nlohmann::ordered_json;

ordered_json tunnel_to_json(const Tunnel& t) {
    ordered_json j = ordered_json::object();
    j["kind"] = t.kind;
    j["name"] = t.name;
    j["listen_port"] = t.listen_port;
    j["target_host"] = t.target_host;
    j["target_port"] = t.target_port;
    if (t.auto_start) j["auto_start"] = true;
    return j;
}

ordered_json settings_to_json(const Settings& s) {
    ordered_json j = ordered_json::object();
    j["scrollback"] = s.scrollback;
    j["font_size"] = s.font_size;
    j["paste_dir"] = s.paste_dir;
    j["voice_model"] = s.voice_model;
    j["voice_lang"] = s.voice_lang;
    j["language"] = s.language;
    return j;
}

}  // namespace

ordered_json host_to_json(const Host& h) {
    ordered_json j = ordered_json::object();
    j["name"] = h.name;
    j["address"] = h.address;
    j["port"] = h.port;
    j["user"] = h.user;
    j["key_path"] = h.key_path;
    if (!h.tunnels.empty()) {
        ordered_json list = ordered_json::array();
        for (const auto& t : h.tunnels) list.push_back(tunnel_to_json(t));
        j["tunnels"] = std::move(list);
    }
    return j;
}

ordered_json store_to_json(const Store& store) {
    ordered_json j = ordered_json::object();
    j["version"] = store.version;
    ordered_json hosts = ordered_json::array();
    for (const auto& h : store.hosts) hosts.push_back(host_to_json(h));
    j["hosts"] = std::move(hosts);
    j["settings"] = settings_to_json(store.settings);
    return j;
}

std::string write_store_pretty(const Store& store) {
    // Texts reach us as valid UTF-8 (both readers check it); replacing is only a guard so
    // that writing can never throw.
    return store_to_json(store).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace velmora::store
