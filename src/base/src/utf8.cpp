#include "velmora/base/utf8.h"

namespace velmora::utf8 {

namespace {

// Length of the well-formed sequence at `i`, or 0; in that case `bad` receives the length
// of the maximal invalid subsequence there (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto lead = static_cast<unsigned char>(s[i]);
    bad = 1;
    if (lead < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;  // no overlong forms
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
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
    }
    return need + 1;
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

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad;
        const auto n = sequence_length(bytes, i, bad);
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
