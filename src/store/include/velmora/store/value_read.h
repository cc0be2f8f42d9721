#pragma once
// Reading records and plain values from a JSON value (a command argument) by the same rules
// as the store file. Errors are the reader's message without a position, e.g.
// "invalid type: floating point `1.5`, expected u32" or "missing field `user`".
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/base/error.h"
#include "velmora/store/records.h"

namespace velmora::store {

ErrorOr<std::uint16_t> u16_from_value(const nlohmann::json& value);
ErrorOr<std::uint32_t> u32_from_value(const nlohmann::json& value);
ErrorOr<std::uint64_t> u64_from_value(const nlohmann::json& value);
ErrorOr<bool> bool_from_value(const nlohmann::json& value);
ErrorOr<std::string> string_from_value(const nlohmann::json& value);
ErrorOr<std::vector<std::string>> strings_from_value(const nlohmann::json& value);

ErrorOr<Host> host_from_json(const nlohmann::json& value);
ErrorOr<std::vector<Host>> hosts_from_json(const nlohmann::json& value);
ErrorOr<Store> store_from_json(const nlohmann::json& value);

// Reads the argument `host` of a call's argument object. A missing key or a value that
// breaks the rules fails with the argument-error text for the key `host`.
ErrorOr<Host> host_from_value(const nlohmann::json& args, std::string_view command);

}  // namespace velmora::store

namespace velmora::store {

// "invalid args `{key}` for command `{command}`: {cause}" — the one wording of a command
// argument that is missing or does not decode.
std::string argument_error(std::string_view key, std::string_view command, std::string_view cause);
// "command {command} missing required key {key}"
std::string missing_key(std::string_view command, std::string_view key);

}  // namespace velmora::store
