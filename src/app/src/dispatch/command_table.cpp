#include "command_table.h"

#include <algorithm>
#include <array>

#include "../commands/commands.h"

namespace velmora::app {
namespace {

using namespace commands;

// Per command: its keys (with one trailing entry, so that a command without arguments
// still has an array), and the entry point that decodes the arguments in the listed order
// (the first failure answers the call) and then runs the body.
#define VELMORA_ARG_KEY(type, member, key) std::string_view{key},
#define VELMORA_DECODE_ARG(type, member, key)                                                      \
    if (auto decoded = decode_arg<type>(call, key); !decoded) return call.reject(decoded.error()); \
    else args.member = std::move(*decoded);

#define VELMORA_KEYS(name, runs, arglist) constexpr std::string_view name##_keys[] = {arglist std::string_view{}};
VELMORA_COMMANDS(VELMORA_KEYS, VELMORA_ARG_KEY)
#undef VELMORA_KEYS

#define VELMORA_ENTRY_POINT(name, runs, arglist) \
    void run_##name(Call& call) {                \
        name##_args args;                        \
        arglist name(call, args);                \
    }
VELMORA_COMMANDS(VELMORA_ENTRY_POINT, VELMORA_DECODE_ARG)
#undef VELMORA_ENTRY_POINT

#define VELMORA_ENTRY(name, runs, arglist) \
    CommandEntry{#name, Runs::runs, run_##name, std::span(name##_keys, std::size(name##_keys) - 1)},
#define VELMORA_IGNORE_ARG(type, member, key)
constexpr std::array kCommands{VELMORA_COMMANDS(VELMORA_ENTRY, VELMORA_IGNORE_ARG)};
#undef VELMORA_ENTRY

constexpr auto name_length = [](const CommandEntry& e) { return e.name.size(); };
constexpr std::size_t kShortestName = std::ranges::min(kCommands, {}, name_length).name.size();
constexpr std::size_t kLongestName = std::ranges::max(kCommands, {}, name_length).name.size();

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry* find_command(std::string_view name) {
    if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
    for (const auto& entry : kCommands) {
        if (entry.name.size() == name.size() && entry.name == name) return &entry;
    }
    return nullptr;
}

}  // namespace velmora::app
