/*
 * Builds a message by converting the arguments to text first and then copying the pattern with
 * those texts put in.
 */
#pragma once
// Fills the "{}" slots of a message pattern in order (g++ 12 has no <format>).
#include <string>
#include <string_view>
#include <type_traits>

namespace velmora::store::detail {

inline std::string slot_text(std::string_view s) { return std::string(s); }
inline std::string slot_text(const std::string& s) { return s; }
inline std::string slot_text(const char* s) { return s; }
// A char lands here too and shows as its number.
template <typename T>
    requires std::is_arithmetic_v<T> std::string slot_text(T v) { return std::to_string(v); }

template <typename... Args>
std::string fill(std::string_view pattern, const Args&... args) {
    // The extra empty string keeps the array valid when there are no arguments.
    std::string slots[] = {slot_text(args)..., std::string()};
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Surplus "{}" stay literal, and inserted text is not scanned again.
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < sizeof...(Args)) {
            out += slots[next++];
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

}  // namespace velmora::store::detail
