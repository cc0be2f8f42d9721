#include "call.h"

#include <asio/post.hpp>

#include "velmora/log/fatal.h"
#include "velmora/store/value_read.h"
#include <velmora/base/texts.h>

namespace velmora::app {

namespace {

// What the page reads when a body ended with an unexpected exception; the details are in
// the event log's native_panic record.
constexpr const char* kInternalFailure = texts::kInternalFailure.c_str();

}  // namespace

std::string Call::arg_error(std::string_view key, std::string_view cause) const {
    return store::argument_error(key, inv_.command, cause);
}

ErrorOr<const nlohmann::json*> Call::lookup(std::string_view key, bool optional) const {
    const auto* json = std::get_if<nlohmann::json>(&inv_.payload);
    if (!json) {
        return fail(arg_error(key, "command " + inv_.command + " expected a value for key " + std::string(key) +
                                       " but the IPC call used a bytes payload"));
    }
    if (json->is_object()) {
        auto it = json->find(key);
        if (it != json->end()) return &*it;
    }
    if (optional) return static_cast<const nlohmann::json*>(nullptr);
    return fail(arg_error(key, store::missing_key(inv_.command, key)));
}

#define VELMORA_REQUIRED(Type, method, reader)                          \
    ErrorOr<Type> Call::method(std::string_view key) const {            \
        auto found = lookup(key, false);                                \
        if (!found) return std::unexpected(found.error());              \
        auto value = reader(**found);                                   \
        if (!value) return fail(arg_error(key, value.error().message)); \
        return std::move(*value);                                       \
    }

VELMORA_REQUIRED(std::uint16_t, u16, store::u16_from_value)
VELMORA_REQUIRED(std::uint32_t, u32, store::u32_from_value)
VELMORA_REQUIRED(std::uint64_t, u64, store::u64_from_value)
VELMORA_REQUIRED(bool, boolean, store::bool_from_value)
VELMORA_REQUIRED(std::string, text, store::string_from_value)
VELMORA_REQUIRED(std::vector<std::string>, texts, store::strings_from_value)
VELMORA_REQUIRED(store::Host, host, store::host_from_json)
VELMORA_REQUIRED(std::vector<store::Host>, hosts, store::hosts_from_json)
VELMORA_REQUIRED(store::Store, store, store::store_from_json)

ErrorOr<std::filesystem::path> Call::path(std::string_view key) const {
    auto t = text(key);
    if (!t) return std::unexpected(t.error());
    return std::filesystem::path(*t);
}

ErrorOr<nlohmann::json> Call::value(std::string_view key) const {
    auto found = lookup(key, false);
    if (!found) return std::unexpected(found.error());
    return **found;
}

ErrorOr<ChannelPtr> Call::channel(std::string_view key) const {
    auto found = lookup(key, false);
    if (!found) return std::unexpected(found.error());
    if (!inv_.channel) return fail(arg_error(key, "channels are not available for this call"));
    auto channel = inv_.channel(**found);
    if (!channel) return fail(arg_error(key, channel.error().message));
    return *channel;
}

#define VELMORA_OPTIONAL(Type, method, reader)                              \
    ErrorOr<std::optional<Type>> Call::method(std::string_view key) const { \
        auto found = lookup(key, true);                                     \
        if (!found) return std::unexpected(found.error());                  \
        if (!*found || (*found)->is_null()) return std::optional<Type>();   \
        auto value = reader(**found);                                       \
        if (!value) return fail(arg_error(key, value.error().message));     \
        return std::optional<Type>(std::move(*value));                      \
    }

VELMORA_OPTIONAL(std::uint32_t, opt_u32, store::u32_from_value)
VELMORA_OPTIONAL(bool, opt_boolean, store::bool_from_value)
VELMORA_OPTIONAL(std::string, opt_text, store::string_from_value)

void run_guarded(Call& call, const std::function<void(Call&)>& body) {
    try {
        body(call);
    } catch (...) {
        log::record_panic(std::current_exception());
        call.reject(kInternalFailure);
    }
}

void run_guarded(Call& call, void (*body)(Call&)) {
    try {
        body(call);
    } catch (...) {
        log::record_panic(std::current_exception());
        call.reject(kInternalFailure);
    }
}

void run_blocking(Call& call, std::function<void(Call&)> work) {
    auto keep = call.shared_from_this();
    asio::post(call.runtime().blocking(), [keep, work = std::move(work)] {
        // A job that had not begun when the program started ending is not begun at all.
        if (keep->runtime().stop_requested()) return keep->reject(framework::kEndingText);
        run_guarded(*keep, work);
    });
}

}  // namespace velmora::app
