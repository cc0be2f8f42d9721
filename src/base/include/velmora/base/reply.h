#pragma once
// The answer to one command call. Every call gets exactly one reply: a Reply that is
// destroyed without having been answered rejects the call, so a lost reply can never
// leave the page's promise pending. Moving a Reply moves the duty to answer.
//
// The value travels as built, to be written once on the wire: its objects keep the key
// order they were made with. A record of fixed shape, built as an ordered_json, comes out
// in the order its fields are declared; a generic value built as nlohmann::json (a log
// record, a connection error) keeps the byte order of its keys. Text that is not valid
// UTF-8 (a file name) is written with U+FFFD for its bad bytes, where the value is written.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora {

class Reply {
public:
    // Receives (ok, value) exactly once.
    using Sink = std::function<void(bool ok, nlohmann::ordered_json value)>;

    Reply() = default;
    explicit Reply(Sink sink) : sink_(std::move(sink)) {}
    Reply(Reply&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void resolve(nlohmann::ordered_json value);
    void reject(nlohmann::ordered_json value);
    bool answered() const { return !sink_; }

private:
    void answer(bool ok, nlohmann::ordered_json value);
    Sink sink_;
};

}  // namespace velmora
