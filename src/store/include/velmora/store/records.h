#pragma once
// The records kept in "store.json": saved hosts with their tunnels (plain records in base,
// which the key and secret libraries use too), and the settings. Reading and writing them
// (defaults, required keys, two-space output) lives in store.h.
#include <cstdint>
#include <string>
#include <vector>

#include "velmora/base/host_records.h"

namespace velmora::store {

using Tunnel = velmora::Tunnel;
using Host = velmora::Host;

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
