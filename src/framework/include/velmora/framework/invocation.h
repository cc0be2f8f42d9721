#pragma once
// One command call from the page as the framework hands it to the command handler.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/base/channel.h"
#include "velmora/base/error.h"
#include "velmora/base/reply.h"
#include <velmora/base/texts.h>

namespace velmora::framework {

// A raw request body with its request headers (header names in lower case).
struct RawBody {
    std::vector<std::byte> bytes;
    std::map<std::string, std::string> headers;
};

struct Invocation {
    std::string command;
    // The JSON argument object, or a raw body (only voice_transcribe takes one).
    std::variant<nlohmann::json, RawBody> payload;
    Reply reply;
    // Turns a channel reference found in the arguments into the channel it names.
    // Fails with the framework's description of a bad reference.
    std::function<ErrorOr<ChannelPtr>(const nlohmann::json& reference)> channel;
};

// Called on the UI thread for every command call. Returns false when the name is not a
// command of the program; the framework then rejects the call with "Command {} not found"
// and the invocation (with its reply) is left untouched for it to do so.
using InvokeHandler = std::function<bool(Invocation& call)>;

// The answer of a call that is still waiting when the program ends.
inline constexpr const char* kEndingText = texts::kAppEnding.c_str();

}  // namespace velmora::framework
