#include "text.h"

#include <cstdint>

namespace velmora::feedback::detail {

namespace {

// Length of the UTF-8 sequence at s[i] and its code point; 0 when invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    unsigned char c = s[i];
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char d = s[i + k];
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        auto len = decode(s, i, cp);
        if (!len) return false;
        i += len;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    std::size_t start = 0;
    std::size_t end = 0;  // one past the last non-space character
    bool seen = false;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0xFFFD;
        auto len = decode(s, i, cp);
        if (!len) len = 1;
        if (!white_space(cp)) {
            if (!seen) start = i;
            seen = true;
            end = i + len;
        }
        i += len;
    }
    if (!seen) return {};
    return s.substr(start, end - start);
}

std::string_view first_chars(std::string_view s, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < s.size(); ++n) {
        char32_t cp;
        auto len = decode(s, i, cp);
        i += len ? len : 1;
    }
    return s.substr(0, i);
}

}  // namespace velmora::feedback::detail
