#pragma once
// The program's commands: name, where the body runs, the keys of its arguments and the
// body (which decodes the arguments, then runs the command's own code).
#include <span>
#include <string_view>

#include "call.h"

namespace velmora::app {

enum class Runs { sync, task };

struct CommandEntry {
    std::string_view name;
    Runs runs;
    void (*body)(Call&);
    // In decoding order; one empty key: the call carries a raw body instead of JSON.
    std::span<const std::string_view> keys;
};

std::span<const CommandEntry> command_table();

// The entry of exactly `name`, or null. Names shorter or longer than every command's are
// refused without comparing a byte.
const CommandEntry* find_command(std::string_view name);

}  // namespace velmora::app
