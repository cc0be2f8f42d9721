#pragma once
// The argument types of the command list (command_list.h) and how each is decoded: every
// type is read by the one Call helper for it, so that every command words a bad argument
// the same way.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "../dispatch/call.h"
#include "../dispatch/voice_request.h"
#include "velmora/base/channel.h"
#include "velmora/base/host_records.h"
#include "velmora/store/records.h"

namespace velmora::app::commands {

using U16 = std::uint16_t;
using U32 = std::uint32_t;
using U64 = std::uint64_t;
using Text = std::string;
using Texts = std::vector<std::string>;
using Path = std::filesystem::path;
using Json = nlohmann::json;
using Hosts = std::vector<Host>;
using StoreFile = store::Store;
using OptU32 = std::optional<std::uint32_t>;
using OptBool = std::optional<bool>;
using OptText = std::optional<std::string>;

// The argument `key` of `call` as a T; the error is the complete "invalid args ..." text.
template <typename T>
ErrorOr<T> decode_arg(Call& call, std::string_view key);

// clang-format off
template <> inline ErrorOr<U16> decode_arg<U16>(Call& c, std::string_view k) { return c.u16(k); }
template <> inline ErrorOr<U32> decode_arg<U32>(Call& c, std::string_view k) { return c.u32(k); }
template <> inline ErrorOr<U64> decode_arg<U64>(Call& c, std::string_view k) { return c.u64(k); }
template <> inline ErrorOr<bool> decode_arg<bool>(Call& c, std::string_view k) { return c.boolean(k); }
template <> inline ErrorOr<Text> decode_arg<Text>(Call& c, std::string_view k) { return c.text(k); }
template <> inline ErrorOr<Texts> decode_arg<Texts>(Call& c, std::string_view k) { return c.texts(k); }
template <> inline ErrorOr<Path> decode_arg<Path>(Call& c, std::string_view k) { return c.path(k); }
template <> inline ErrorOr<Json> decode_arg<Json>(Call& c, std::string_view k) { return c.value(k); }
template <> inline ErrorOr<Host> decode_arg<Host>(Call& c, std::string_view k) { return c.host(k); }
template <> inline ErrorOr<Hosts> decode_arg<Hosts>(Call& c, std::string_view k) { return c.hosts(k); }
template <> inline ErrorOr<StoreFile> decode_arg<StoreFile>(Call& c, std::string_view k) { return c.store(k); }
template <> inline ErrorOr<ChannelPtr> decode_arg<ChannelPtr>(Call& c, std::string_view k) { return c.channel(k); }
template <> inline ErrorOr<OptU32> decode_arg<OptU32>(Call& c, std::string_view k) { return c.opt_u32(k); }
template <> inline ErrorOr<OptBool> decode_arg<OptBool>(Call& c, std::string_view k) { return c.opt_boolean(k); }
template <> inline ErrorOr<OptText> decode_arg<OptText>(Call& c, std::string_view k) { return c.opt_text(k); }
// The raw request body with its headers (the key is empty).
template <> inline ErrorOr<VoiceRequest> decode_arg<VoiceRequest>(Call& c, std::string_view) {
    return decode_voice_request(c.invocation());
}
// clang-format on

}  // namespace velmora::app::commands
