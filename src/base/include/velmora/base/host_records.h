#pragma once
// A saved host with its tunnels, as the page edits them and "store.json" keeps them. Plain
// records, below every library that reads them (store, keys, secrets, ssh).
#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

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

}  // namespace velmora
