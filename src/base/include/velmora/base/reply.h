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
    // Receives a successful answer that is already JSON text (a large result written
    // without building a document first); takes the place of `Sink` for that answer.
    using TextSink = std::function<void(std::string json_text)>;

    Reply() = default;
    explicit Reply(Sink sink, TextSink text_sink = nullptr)
        : sink_(std::move(sink)), text_sink_(std::move(text_sink)) {}
    Reply(Reply&& other) noexcept
        : sink_(std::exchange(other.sink_, nullptr)), text_sink_(std::exchange(other.text_sink_, nullptr)) {}
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void resolve(nlohmann::ordered_json value);
    // `json_text` must be one valid JSON value. Without a text sink it is parsed and
    // handed to the sink like `resolve`.
    void resolve_text(std::string json_text);
    void reject(nlohmann::ordered_json value);
    bool answered() const { return !sink_; }

private:
    void answer(bool ok, nlohmann::ordered_json value);
    Sink sink_;
    TextSink text_sink_;
};

}  // namespace velmora
