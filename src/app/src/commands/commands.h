#pragma once
// The command bodies, declared from the command list. Each body receives its arguments
// already decoded (the struct `<name>_args`, members in the list's order) and answers the
// call exactly once. Bodies are grouped by subsystem, one file each, so that a subsystem's
// file can be replaced without touching the dispatcher.
#include "../dispatch/call.h"
#include "args.h"
#include "command_list.h"

namespace velmora::app::commands {

#define VELMORA_ARG_MEMBER(type, member, key) type member{};
#define VELMORA_ARGS_STRUCT(name, runs, args) \
    struct name##_args {                      \
        args                                  \
    };
VELMORA_COMMANDS(VELMORA_ARGS_STRUCT, VELMORA_ARG_MEMBER)
#undef VELMORA_ARGS_STRUCT
#undef VELMORA_ARG_MEMBER

#define VELMORA_IGNORE_ARG(type, member, key)
#define VELMORA_DECLARE_BODY(name, runs, args) void name(Call& call, name##_args& args);
VELMORA_COMMANDS(VELMORA_DECLARE_BODY, VELMORA_IGNORE_ARG)
#undef VELMORA_DECLARE_BODY
#undef VELMORA_IGNORE_ARG

}  // namespace velmora::app::commands
