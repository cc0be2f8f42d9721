/*
 * Checks, repairs and trims UTF-8 text on top of one decoder, sequence_length, which judges the
 * bytes at a given index. The callers walk the text with it, advancing by the returned length, or
 * by `bad` when the result is 0 and they go on; as both are at least 1 there, the loops end.
 */
#include "text_util.h"

namespace velmora::ssh {

namespace {

// Length of the valid sequence starting at `i`, or 0 when it is invalid or cut off; in
// that case `bad` receives how many bytes form the maximal invalid prefix (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad, char32_t* cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = b(i);
    bad = 1;
    if (lead < 0x80) {
        if (cp) *cp = lead;
        return 1;
    }
    // `lo` and `hi` bound the second byte only. The narrowed ranges shut out overlong forms (after
    // E0 and F0), surrogates (after ED) and values above U+10FFFF (after F4). Leads C0 and C1
    // could only start overlong forms and are refused outright.
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            // The byte at `k` is not part of the invalid prefix: in E2 82 41 the check fails at k
            // = 2, so two bytes are bad and the 41 is read afresh as "A".
            bad = k;
            return 0;
        }
        const unsigned char c = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (c < l || c > h) {
            bad = k;
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
        value = (value << 6) | (c & 0x3F);
    }
    if (cp) *cp = value;
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad;
        auto n = sequence_length(bytes, i, bad, nullptr);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad;
        auto n = sequence_length(bytes, i, bad, nullptr);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Zero-width characters such as U+200B are not in the set, so trimming keeps them.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string trim_unicode_space(std::string_view text) {
    // Walk the (valid) text once, remembering where the last non-space character ends.
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t bad;
        char32_t cp = 0;
        auto n = sequence_length(text, i, bad, &cp);
        if (n == 0) {
            // Invalid bytes count as visible text and are kept as they are, not replaced.
            n = bad;
            cp = 0xFFFD;
        }
        if (!is_unicode_space(cp)) {
            if (begin == text.size()) begin = i;
            end = i + n;
        }
        i += n;
    }
    if (begin >= end) return {};
    return std::string(text.substr(begin, end - begin));
}

}  // namespace velmora::ssh
