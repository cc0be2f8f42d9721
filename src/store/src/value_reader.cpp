// Reading records and plain values from an already parsed JSON value (a command
// argument), with the same rules and messages as the file reader, without positions.
#include <array>
#include "fill.h"
#include <span>

#include "describe.h"
#include "velmora/store/value_read.h"

namespace velmora::store {
namespace {

using namespace detail;
using nlohmann::json;

// Converts parsed JSON into records and plain values, and returns the first fault as an ErrorOr.
// Records go through record_from, which picks the key number and calls back into a switch; assign
// then stores what the plain reader or nested record reader returned. Lists go through list_from
// in the same way, so an error deep in a tunnel passes unchanged up to the host. host_from_value
// is the outer step that finds the argument and adds the command's name to the message. No state
// is kept between calls.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return describe_bool(v.get<bool>());
        case json::value_t::number_unsigned: return describe_unsigned(v.get<std::uint64_t>());
        case json::value_t::number_integer: return describe_signed(v.get<std::int64_t>());
        case json::value_t::number_float: return describe_float(v.get<double>());
        case json::value_t::string: return describe_string(v.get_ref<const std::string&>());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "bytes";
    }
}

// Accepts integers from 0 to `max`. For a u16, 70000 and -1 are invalid values, while 22.0 and
// "22" are invalid types, since floats and strings are not converted.
ErrorOr<std::uint64_t> unsigned_from(const json& v, std::uint64_t max, std::string_view expected) {
    // Tested first because is_number_integer is also true for unsigned numbers, and those above
    // the signed 64-bit range would not survive being read as int64.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > max) return fail(invalid_value(describe(v), expected));
        return n;
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        // The sign is tested before the cast. As an unsigned number -1 becomes
        // 18446744073709551615, which would pass the limit of a u64.
        if (n < 0 || static_cast<std::uint64_t>(n) > max) return fail(invalid_value(describe(v), expected));
        return static_cast<std::uint64_t>(n);
    }
    return fail(invalid_type(describe(v), expected));
}

// Stops at the first element that fails and returns its error without the elements already read.
// An empty array gives an empty vector; null is a type error.
template <typename T, typename ReadOne>
ErrorOr<std::vector<T>> list_from(const json& v, ReadOne read_one) {
    if (!v.is_array()) return fail(invalid_type(describe(v), "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
        auto item = read_one(element);
        if (!item) return std::unexpected(item.error());
        out.push_back(std::move(*item));
    }
    return out;
}

// A record in object or array form; `read_field(i, value)` reads key i.
template <typename ReadField>
ErrorOr<void> record_from(const json& v, std::string_view expected, std::span<const std::string_view> keys,
                          std::size_t required, std::string_view length_expectation, ReadField read_field) {
    if (v.is_array()) {
        std::size_t count = v.size();
        // Elements are decoded before the length is judged, so a wrong type in the first element
        // is reported even when the array is also too short. A host with one good element then
        // fails with length 1, and a tunnel with seven fails after its first six were read.
        for (std::size_t k = 0; k < keys.size() && k < count; ++k) {
            if (auto r = read_field(k, v[k]); !r) return r;
        }
        if (count < required) return fail(invalid_length(count, length_expectation));
        if (count > keys.size()) return fail(invalid_length(count, "fewer elements in array"));
        return {};
    }
    if (v.is_object()) {
        // Marks the keys that were found, with room for eight. There is no duplicate check as in
        // the file reader, because a parsed object holds each key once.
        std::array<bool, 8> seen{};
        // nlohmann::json walks object keys in sorted order by default, not in the order they were
        // written. With several bad fields in a host, `address` is therefore reported before
        // `name`.
        for (auto it = v.begin(); it != v.end(); ++it) {
            std::size_t k = 0;
            while (k < keys.size() && keys[k] != it.key()) ++k;
            // Unknown keys are passed over without looking at their values.
            if (k == keys.size()) continue;
            if (auto r = read_field(k, it.value()); !r) return r;
            seen[k] = true;
        }
        // Runs after all present fields were decoded, so a bad value is reported ahead of a
        // missing field.
        for (std::size_t k = 0; k < required; ++k) {
            if (!seen[k]) return fail(fill("missing field `{}`", keys[k]));
        }
        return {};
    }
    return fail(invalid_type(describe(v), expected));
}

// Assigns a decoded value or passes its error on.
template <typename T, typename U>
ErrorOr<void> assign(T& target, ErrorOr<U> value) {
    if (!value) return std::unexpected(value.error());
    // Moves strings and vectors into the record. On an error the target is left untouched, so it
    // keeps its default.
    target = static_cast<T>(std::move(*value));
    return {};
}

ErrorOr<Tunnel> tunnel_from_json(const json& v) {
    // The order gives the places in array form and the case numbers below. It matches the table in
    // the file reader, and both must change together for the two inputs to accept the same
    // records.
    static constexpr std::array<std::string_view, 6> keys{"kind",        "name",        "listen_port",
                                                          "target_host", "target_port", "auto_start"};
    Tunnel t;
    auto r = record_from(v, "struct Tunnel", keys, 0, "struct Tunnel with 6 elements",
                         [&](std::size_t k, const json& f) -> ErrorOr<void> {
                             switch (k) {
                                 case 0: return assign(t.kind, string_from_value(f));
                                 case 1: return assign(t.name, string_from_value(f));
                                 case 2: return assign(t.listen_port, u16_from_value(f));
                                 case 3: return assign(t.target_host, string_from_value(f));
                                 case 4: return assign(t.target_port, u16_from_value(f));
                                 // record_from passes only numbers below the key count, so default
                                 // stands for the last key. A key added to the table without its
                                 // own case would end up here.
                                 default: return assign(t.auto_start, bool_from_value(f));
                             }
                         });
    if (!r) return std::unexpected(r.error());
    return t;
}

ErrorOr<Settings> settings_from_json(const json& v) {
    // All six are optional, so an empty object or array gives default settings.
    static constexpr std::array<std::string_view, 6> keys{"scrollback",  "font_size",  "paste_dir",
                                                          "voice_model", "voice_lang", "language"};
    Settings s;
    auto r = record_from(v, "struct Settings", keys, 0, "struct Settings with 6 elements",
                         [&](std::size_t k, const json& f) -> ErrorOr<void> {
                             switch (k) {
                                 case 0: return assign(s.scrollback, u32_from_value(f));
                                 case 1: return assign(s.font_size, u32_from_value(f));
                                 case 2: return assign(s.paste_dir, string_from_value(f));
                                 case 3: return assign(s.voice_model, string_from_value(f));
                                 case 4: return assign(s.voice_lang, string_from_value(f));
                                 default: return assign(s.language, string_from_value(f));
                             }
                         });
    if (!r) return std::unexpected(r.error());
    return s;
}

}  // namespace

// The cast loses nothing, because unsigned_from has already refused values above 65535.
ErrorOr<std::uint16_t> u16_from_value(const json& value) {
    auto n = unsigned_from(value, UINT16_MAX, "u16");
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint16_t>(*n);
}
ErrorOr<std::uint32_t> u32_from_value(const json& value) {
    auto n = unsigned_from(value, UINT32_MAX, "u32");
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint32_t>(*n);
}
// No unsigned value can exceed this limit, so only negative numbers and values that are not
// integers fail.
ErrorOr<std::uint64_t> u64_from_value(const json& value) { return unsigned_from(value, UINT64_MAX, "u64"); }

// Only JSON true and false are accepted; 0, 1 and "true" are type errors.
ErrorOr<bool> bool_from_value(const json& value) {
    if (!value.is_boolean()) return fail(invalid_type(describe(value), "a boolean"));
    return value.get<bool>();
}

ErrorOr<std::string> string_from_value(const json& value) {
    if (!value.is_string()) return fail(invalid_type(describe(value), "a string"));
    return value.get<std::string>();
}

// One element that is not a string fails the whole list.
ErrorOr<std::vector<std::string>> strings_from_value(const json& value) {
    return list_from<std::string>(value, [](const json& e) { return string_from_value(e); });
}

ErrorOr<Host> host_from_json(const json& v) {
    // The first five keys are required, and a host without `tunnels` keeps the default list.
    static constexpr std::array<std::string_view, 6> keys{"name", "address", "port", "user", "key_path", "tunnels"};
    Host h;
    auto r = record_from(v, "struct Host", keys, 5, "struct Host with 6 elements",
                         [&](std::size_t k, const json& f) -> ErrorOr<void> {
                             switch (k) {
                                 case 0: return assign(h.name, string_from_value(f));
                                 case 1: return assign(h.address, string_from_value(f));
                                 case 2: return assign(h.port, u16_from_value(f));
                                 case 3: return assign(h.user, string_from_value(f));
                                 case 4: return assign(h.key_path, string_from_value(f));
                                 // Tunnels are decoded by the same list and record rules, so a
                                 // fault in one tunnel fails the whole host.
                                 default: return assign(h.tunnels, list_from<Tunnel>(f, tunnel_from_json));
                             }
                         });
    if (!r) return std::unexpected(r.error());
    return h;
}

ErrorOr<std::vector<Host>> hosts_from_json(const json& value) { return list_from<Host>(value, host_from_json); }

// Accepts an empty object as a default store. The version is checked only for its 32-bit range;
// comparing it with the current version is left to the caller, as store_save does before writing.
ErrorOr<Store> store_from_json(const json& v) {
    static constexpr std::array<std::string_view, 3> keys{"version", "hosts", "settings"};
    Store s;
    auto r = record_from(v, "struct Store", keys, 0, "struct Store with 3 elements",
                         [&](std::size_t k, const json& f) -> ErrorOr<void> {
                             switch (k) {
                                 case 0: return assign(s.version, u32_from_value(f));
                                 case 1: return assign(s.hosts, hosts_from_json(f));
                                 default: return assign(s.settings, settings_from_json(f));
                             }
                         });
    if (!r) return std::unexpected(r.error());
    return s;
}

// Wraps a cause with the argument and command it belongs to. For a command `save` without its
// host, the full text is "invalid args `host` for command `save`: command save missing required
// key host".
std::string argument_error(std::string_view key, std::string_view command, std::string_view cause) {
    return fill("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string missing_key(std::string_view command, std::string_view key) {
    return fill("command {} missing required key {}", command, key);
}

ErrorOr<Host> host_from_value(const json& args, std::string_view command) {
    // Arguments that are not an object are treated like an object without the key. A `host` that
    // is present but null does count as found, and fails in host_from_json as a type error
    // instead.
    auto it = args.is_object() ? args.find("host") : args.end();
    if (!args.is_object() || it == args.end())
        return fail(argument_error("host", command, missing_key(command, "host")));
    auto host = host_from_json(*it);
    if (!host) return fail(argument_error("host", command, host.error().message));
    return host;
}

}  // namespace velmora::store
