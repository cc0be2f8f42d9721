#pragma once
// A channel is the page's per-call stream: the page creates it, passes a reference to it
// as a command argument, and the backend sends messages on it, in order, for as long as
// the work that the call started lives. Messages to a page that went away are dropped.
#include <cstddef>
#include <memory>
#include <span>

#include <nlohmann/json.hpp>

namespace velmora {

class Channel {
public:
    virtual ~Channel() = default;
    // A JSON message; the page receives it as the parsed value. It is written as built,
    // once: a record of fixed shape, built as an ordered_json, keeps the order its fields
    // are declared in; a generic value built as nlohmann::json (the closing shell message)
    // converts on the way in and keeps the byte order of its keys.
    virtual void send(const nlohmann::ordered_json& message) = 0;
    // Raw bytes (shell output); the page receives them as a Uint8Array.
    virtual void send_bytes(std::span<const std::byte> bytes) = 0;
};

using ChannelPtr = std::shared_ptr<Channel>;

}  // namespace velmora
