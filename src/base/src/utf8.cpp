#include "velmora/base/utf8.h"

namespace velmora::utf8 {

namespace {

// Length of the well-formed sequence at `i`, or 0; in that case `bad` receives the length
// of the maximal invalid subsequence there (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad, char32_t* cp = nullptr) {
    const auto lead = static_cast<unsigned char>(s[i]);
    bad = 1;
    if (lead < 0x80) {
        if (cp) *cp = lead;
        return 1;
    }
    std::size_t need;
    char32_t value = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;  // no overlong forms
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;  // no overlong forms
        if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const auto c = static_cast<unsigned char>(s[i + k]);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) {
            bad = k;
            return 0;
        }
        value = (value << 6) | (c & 0x3F);
    }
    if (cp) *cp = value;
    return need + 1;
}

// Valid sequences kept; an invalid subsequence becomes one U+FFFD, or one per byte.
std::string replaced(std::string_view bytes, bool each_byte) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad;
        const auto n = sequence_length(bytes, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += each_byte ? 1 : bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace

bool valid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad;
        const auto n = sequence_length(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

Decoded decode(std::string_view bytes, std::size_t i) {
    std::size_t bad;
    char32_t cp = 0;
    const auto n = sequence_length(bytes, i, bad, &cp);
    if (n == 0) return {U'\uFFFD', bad, false};
    return {cp, n, true};
}

std::string lossy(std::string_view bytes) { return replaced(bytes, false); }

std::string lossy_each_byte(std::string_view bytes) { return replaced(bytes, true); }

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_space(std::string_view text) {
    // One walk, remembering where the first non-space character starts and the last ends.
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode(text, i);
        if (!is_space(d.code_point)) {
            if (begin == text.size()) begin = i;
            end = i + d.length;
        }
        i += d.length;
    }
    if (begin >= end) return {};
    return text.substr(begin, end - begin);
}

std::string_view cut(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // The first byte left out: when it continues a sequence, that sequence starts before
    // the cut and is left out whole (at most three steps back to its lead byte).
    std::size_t end = max_bytes;
    auto continuation = [&](std::size_t k) { return (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80; };
    for (int steps = 0; steps < 3 && end > 0 && continuation(end); ++steps) --end;
    if (continuation(end)) end = max_bytes;  // not UTF-8 there: cut where asked
    return text.substr(0, end);
}

}  // namespace velmora::utf8
