#pragma once
// Errors inside the program are values. An Error carries the one text that may reach
// the page (normally a German sentence); where a caller needs to tell failures apart,
// the owning module defines its own error type instead of parsing this text.
#include <expected>
#include <string>
#include <utility>

namespace velmora {

struct Error {
    std::string message;
};

template <typename T>
using ErrorOr = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error{std::move(message)}); }

}  // namespace velmora
