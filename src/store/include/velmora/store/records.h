#pragma once
// The records kept in "store.json": saved hosts with their tunnels, and the settings.
// Reading and writing them (defaults, required keys, two-space output) lives in store.h.
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::store {

struct Tunnel {
    std::string kind = "local";  // "local" or "remote" as the page writes it; read as any text
    std::string name;
    std::uint16_t listen_port = 0;
    std::string target_host = "127.0.0.1";
    std::uint16_t target_port = 0;
    bool auto_start = false;

    bool operator==(const Tunnel&) const = default;
};

struct Host {
    std::string name;
    std::string address;
    std::uint16_t port = 22;
    std::string user;
    std::string key_path;  // empty: password login
    std::vector<Tunnel> tunnels;

    bool operator==(const Host&) const = default;
};

struct Settings {
    std::uint32_t scrollback = 10000;
    std::uint32_t font_size = 14;
    std::string paste_dir = "~/velmora-paste";
    std::string voice_model;
    std::string voice_lang;
    std::string language;

    bool operator==(const Settings&) const = default;
};

struct Store {
    static constexpr std::uint32_t current_version = 1;
    std::uint32_t version = current_version;
    std::vector<Host> hosts;
    Settings settings;

    bool operator==(const Store&) const = default;
};

}  // namespace velmora::store
