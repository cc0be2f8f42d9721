#pragma once
// The program's commands: name, where the body runs, and the body.
#include <span>
#include <string_view>

#include "call.h"

namespace velmora::app {

enum class Runs { sync, task };

struct CommandEntry {
    std::string_view name;
    Runs runs;
    void (*body)(Call&);
};

std::span<const CommandEntry> command_table();

// The entry of exactly `name`, or null. Names shorter than 7 or longer than 17 bytes are
// refused without comparing a byte.
const CommandEntry* find_command(std::string_view name);

}  // namespace velmora::app
