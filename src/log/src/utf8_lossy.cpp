#include "utf8_lossy.h"

#include <cstddef>

namespace velmora::log {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

struct LeadInfo {
    std::size_t length;        // bytes in the whole sequence; 0 for an invalid lead
    unsigned char second_min;  // range of the second byte (narrowed for overlongs,
    unsigned char second_max;  // surrogates and values above U+10FFFF)
};

LeadInfo lead_info(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b >= 0xE1 && b <= 0xEC) return {3, 0x80, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const LeadInfo info = lead_info(b);
        if (info.length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        // Count the bytes that still form a valid prefix; an invalid one ends the
        // subsequence, which is replaced as a whole.
        std::size_t valid = 1;
        while (valid < info.length && i + valid < bytes.size()) {
            const auto c = static_cast<unsigned char>(bytes[i + valid]);
            const bool ok = valid == 1 ? (c >= info.second_min && c <= info.second_max)
                                       : (c >= 0x80 && c <= 0xBF);
            if (!ok) break;
            ++valid;
        }
        if (valid == info.length) {
            out.append(bytes.substr(i, valid));
        } else {
            out += replacement;
        }
        i += valid;
    }
    return out;
}

}  // namespace velmora::log
