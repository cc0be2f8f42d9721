#pragma once
// The answer to one command call. Every call gets exactly one reply: a Reply that is
// destroyed without having been answered rejects the call, so a lost reply can never
// leave the page's promise pending. Moving a Reply moves the duty to answer.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora {

class Reply {
public:
    // Receives (ok, value) exactly once.
    using Sink = std::function<void(bool ok, nlohmann::json value)>;

    Reply() = default;
    explicit Reply(Sink sink) : sink_(std::move(sink)) {}
    Reply(Reply&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void resolve(nlohmann::json value);
    void reject(nlohmann::json value);
    bool answered() const { return !sink_; }

private:
    void answer(bool ok, nlohmann::json value);
    Sink sink_;
};

}  // namespace velmora
