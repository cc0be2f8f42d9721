#pragma once
// One command call as a body sees it: the decoded-argument helpers with the dispatcher's
// exact wording, the shared state, the runtime and the reply.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/base/error.h"
#include "velmora/base/runtime.h"
#include "velmora/framework/invocation.h"
#include "velmora/store/records.h"
#include <velmora/base/texts.h>

namespace velmora::app {

class AppState;
struct ClipboardReaders;

// The one text for commands whose subsystem this build does not contain yet.
inline constexpr const char* kNotAvailable = texts::kNotAvailable.c_str();

class Call : public std::enable_shared_from_this<Call> {
public:
    Call(framework::Invocation invocation, std::shared_ptr<AppState> state, Runtime* runtime,
         std::shared_ptr<const ClipboardReaders> clipboard = nullptr)
        : inv_(std::move(invocation)), state_(std::move(state)), runtime_(runtime), clipboard_(std::move(clipboard)) {}

    const std::string& name() const { return inv_.command; }
    AppState& state() { return *state_; }
    std::shared_ptr<AppState> shared_state() { return state_; }
    Runtime& runtime() { return *runtime_; }
    // The system clipboard's readers; null where the program runs without one (tests).
    const std::shared_ptr<const ClipboardReaders>& clipboard() const { return clipboard_; }
    framework::Invocation& invocation() { return inv_; }

    // Required arguments; the error is the complete "invalid args ..." text.
    ErrorOr<std::uint16_t> u16(std::string_view key) const;
    ErrorOr<std::uint32_t> u32(std::string_view key) const;
    ErrorOr<std::uint64_t> u64(std::string_view key) const;
    ErrorOr<bool> boolean(std::string_view key) const;
    ErrorOr<std::string> text(std::string_view key) const;
    ErrorOr<std::filesystem::path> path(std::string_view key) const;
    ErrorOr<nlohmann::json> value(std::string_view key) const;
    ErrorOr<std::vector<std::string>> texts(std::string_view key) const;
    ErrorOr<store::Host> host(std::string_view key) const;
    ErrorOr<std::vector<store::Host>> hosts(std::string_view key) const;
    ErrorOr<store::Store> store(std::string_view key) const;
    ErrorOr<ChannelPtr> channel(std::string_view key) const;

    // Optional arguments: absent or null is none.
    ErrorOr<std::optional<std::uint32_t>> opt_u32(std::string_view key) const;
    ErrorOr<std::optional<bool>> opt_boolean(std::string_view key) const;
    ErrorOr<std::optional<std::string>> opt_text(std::string_view key) const;

    // The value goes to the page as built (see Reply): fixed-shape records as ordered_json.
    void resolve(nlohmann::ordered_json value) { inv_.reply.resolve(std::move(value)); }
    // An answer already written as JSON text (one valid JSON value).
    void resolve_text(std::string json_text) { inv_.reply.resolve_text(std::move(json_text)); }
    void reject(std::string text) { inv_.reply.reject(std::move(text)); }
    void reject(const Error& error) { inv_.reply.reject(error.message); }
    void reject_json(nlohmann::ordered_json value) { inv_.reply.reject(std::move(value)); }
    bool answered() const { return inv_.reply.answered(); }

private:
    // The argument's value, or the error text for a missing key / a raw payload.
    ErrorOr<const nlohmann::json*> lookup(std::string_view key, bool optional) const;
    std::string arg_error(std::string_view key, std::string_view cause) const;

    framework::Invocation inv_;
    std::shared_ptr<AppState> state_;
    Runtime* runtime_;
    std::shared_ptr<const ClipboardReaders> clipboard_;
};

// Runs `work` on the runtime's blocking pool; an exception that escapes it is recorded as a
// `native_panic` and fails the call. The call stays alive until the work ends.
void run_blocking(Call& call, std::function<void(Call&)> work);

// Runs a body so that an escaping exception is recorded and fails the call with a text.
void run_guarded(Call& call, void (*body)(Call&));
void run_guarded(Call& call, const std::function<void(Call&)>& body);

}  // namespace velmora::app
