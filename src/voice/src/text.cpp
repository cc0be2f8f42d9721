/*
 * Checks and repairs UTF-8 one sequence at a time. Both public functions walk the bytes with
 * valid_at, which reports either the length of a valid sequence or how many bytes to skip.
 * utf8_lossy replaces the bad bytes and goes on; first_invalid_utf8 stops at them.
 */
#include "text.h"

namespace velmora::voice::detail {

namespace {

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the length of the
// maximal invalid prefix (at least 1).
std::size_t valid_at(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        // The narrowed range for the second byte rejects overlong forms after E0 and F0,
        // surrogates after ED and values above U+10FFFF after F4. E0 80 80 thus fails at its
        // second byte.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or anything from F5 up cannot start a sequence; `bad`
        // stays 1.
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char d = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) return 0;
        // Counts the bytes that fitted so far. For E2 82 41 it reaches 2 before 41 fails, so E2 82
        // becomes one replacement character and 41 is read afresh as "A".
        bad = k + 1;
    }
    return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 1;
        const std::size_t n = valid_at(s, i, bad);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            // `bad` is at least 1, so the loop always moves on.
            i += bad;
        }
    }
    return out;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 1;
        const std::size_t n = valid_at(s, i, bad);
        if (!n) return i;
        i += n;
    }
    return std::nullopt;
}

}  // namespace velmora::voice::detail
