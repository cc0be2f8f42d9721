/*
 * Builds the wording of mismatch messages in two steps: the describe functions render a found
 * value with its kind, and the invalid functions set that text beside what was expected. A
 * finished message is thus the result of both, as in "invalid type: integer `5`, expected a
 * string".
 */
#include "describe.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include "fill.h"

namespace velmora::store::detail {

// Shortest round-trip digits; plain decimal notation for magnitudes from 1e-5 up to 1e16
// (always with a fractional part), scientific notation ("1e20", "1.5e-7") outside.
std::string describe_float(double value) {
    std::string out = "floating point `";
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
    } else {
        char buf[64];
        // Without a precision to_chars yields the shortest digits that read back to the same
        // double. The scientific form gives digits and exponent separately, from which the
        // notation is rebuilt below.
        auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
        std::string sci(buf, res.ptr);
        // The sign is set aside so that the layout works on digits alone; negative zero keeps it
        // and becomes "-0.0".
        bool negative = !sci.empty() && sci[0] == '-';
        if (negative) sci.erase(0, 1);
        auto e = sci.find('e');
        std::string mantissa = sci.substr(0, e);
        int exp = std::stoi(sci.substr(e + 1));
        std::string digits;
        for (char c : mantissa)
            if (c != '.') digits += c;
        if (digits == "0") exp = 0;
        int length = static_cast<int>(digits.size());
        // Picks the layout by where the decimal point falls. 1.5 has digits "15" and kk = 1,
        // giving "1.5"; 1e15 has kk = 16 and is padded to sixteen digits plus ".0"; 1e16 has kk =
        // 17 and stays "1e16"; 1e-5 has kk = -4 and becomes "0.00001".
        int kk = exp + 1;  // value = 0.digits * 10^kk
        std::string text;
        if (digits == "0") {
            text = "0.0";
        } else if (length <= kk && kk <= 16) {
            text = digits + std::string(kk - length, '0') + ".0";
        } else if (0 < kk && kk <= 16) {
            text = digits.substr(0, kk) + "." + digits.substr(kk);
        } else if (-5 < kk && kk <= 0) {
            text = "0." + std::string(-kk, '0') + digits;
        } else if (length == 1) {
            text = digits + "e" + std::to_string(kk - 1);
        } else {
            text = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
        }
        if (negative) out += '-';
        out += text;
    }
    out += '`';
    return out;
}

std::string describe_unsigned(std::uint64_t value) { return fill("integer `{}`", value); }
std::string describe_signed(std::int64_t value) { return fill("integer `{}`", value); }
std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

// The text in double quotes with quote, backslash and control characters escaped.
std::string describe_string(std::string_view text) {
    std::string out = "string \"";
    // Unsigned, so that bytes from 0x80 up are not taken for control characters and UTF-8 text
    // passes through unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// `found` already names its kind, and braces inside it are not taken as slots.
std::string invalid_type(std::string_view found, std::string_view expected) {
    return fill("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
    return fill("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
    return fill("invalid length {}, expected {}", length, expected);
}

}  // namespace velmora::store::detail
