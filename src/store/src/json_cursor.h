/*
 * Reads JSON from a text through one shared index, so that each reader starts where the one before
 * it stopped. The readers return decoded values or throw a ReadError, whose index may still be
 * missing at that point; the scalar readers fill it in on the way out, and position_text turns it
 * into line and column. Because positions come from the index, whether a byte is consumed before
 * or after a check decides the column that is reported. Values that nobody needs go through
 * ignore_value, which checks their syntax without building them.
 */
#pragma once
// The byte-level half of the store file's reader: bytes with their positions, the
// reader's syntax messages, numbers, strings, and skipping a value of a key the records
// do not have. TextReader builds the records on top of it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "describe.h"
#include "fill.h"
#include "velmora/base/utf8.h"

namespace velmora::store::detail {

// Thrown as an exception but not derived from std::exception, so a handler has to name this type.
struct ReadError {
    std::string message;
    // Empty until fix_position sets it; errors made by `plain` start that way.
    std::optional<std::size_t> index;  // byte index the position is taken from
};

// Holds only a view, so the text must outlive the cursor. The reading functions are protected and
// meant for a derived reader.
class Cursor {
public:
    explicit Cursor(std::string_view text) : s_(text) {}

    // " at line L column C" for a byte index (line from 1, column in bytes).
    std::string position_text(std::size_t index) const {
        std::size_t line_start = 0;
        std::size_t line = 1;
        for (std::size_t i = 0; i < index && i < s_.size(); ++i) {
            if (s_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        return fill(" at line {} column {}", line, index - line_start);
    }

protected:
    // ---- bytes --------------------------------------------------------------------------
    std::optional<unsigned char> peek() const {
        if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_]);
        return std::nullopt;
    }
    // 0 stands for the end of the text as well as for a real null byte. That is enough for tests
    // against digits or punctuation; where the end needs its own message, peek is used.
    unsigned char peek_or_null() const { return peek().value_or(0); }
    // Moves without looking at the end of the text, unlike next.
    void eat() { ++i_; }
    std::optional<unsigned char> next() {
        auto c = peek();
        if (c) ++i_;
        return c;
    }
    unsigned char next_or_null() {
        auto c = next();
        return c.value_or(0);
    }
    // Returns the first byte that is not white space but leaves it unread.
    std::optional<unsigned char> skip_ws() {
        while (auto c = peek()) {
            if (*c == ' ' || *c == '\n' || *c == '\t' || *c == '\r') {
                eat();
            } else {
                return c;
            }
        }
        return std::nullopt;
    }

    // For a byte already consumed: the index is the count of bytes read so far.
    ReadError error(std::string message) const { return {std::move(message), i_}; }
    // For a byte only peeked at: one more than `error` would give, so that the column names that
    // byte, and capped at the text's length when nothing is left.
    ReadError peek_error(std::string message) const { return {std::move(message), std::min(s_.size(), i_ + 1)}; }
    static ReadError plain(std::string message) { return {std::move(message), std::nullopt}; }
    // Leaves an index that is already there alone, so the position nearest to the fault wins.
    void fix_position(ReadError& e) const {
        if (!e.index) e.index = i_;
    }

    // ---- scalars ------------------------------------------------------------------------
    void parse_ident(std::string_view rest) {
        // The caller has consumed the first letter. A wrong byte is consumed before the error and
        // so counts in the column. What follows the word is not checked: "nullx" passes here and
        // leaves the "x" to the next read.
        for (char expected : rest) {
            auto c = next();
            if (!c) throw error("EOF while parsing a value");
            if (*c != static_cast<unsigned char>(expected)) throw error("expected ident");
        }
    }

    // A JSON number as the reader classifies it.
    struct Number {
        // Tells which of the three fields holds the value. signed_int is used for negative numbers
        // only, so a plain 5 is unsigned_int.
        enum Kind { unsigned_int, signed_int, floating } kind;
        std::uint64_t u = 0;
        std::int64_t s = 0;
        double f = 0;
        std::string describe() const {
            switch (kind) {
                case unsigned_int: return describe_unsigned(u);
                case signed_int: return describe_signed(s);
                default: return describe_float(f);
            }
        }
    };

    // Reads a number; the sign, when negative, has been consumed already.
    Number parse_number(bool positive) {
        // Lies behind a minus sign, so the text cut out later is the magnitude and the sign is
        // applied to the result.
        std::size_t start = i_;
        auto first = next();
        if (!first) throw error("EOF while parsing a value");
        bool overflow = false;
        std::uint64_t significand = 0;
        if (*first == '0') {
            unsigned char c = peek_or_null();
            // A leading zero must stand alone: "0" and "0.5" are numbers, "01" is not.
            if (c >= '0' && c <= '9') throw peek_error("invalid number");
        } else if (*first >= '1' && *first <= '9') {
            significand = *first - '0';
            for (;;) {
                unsigned char c = peek_or_null();
                if (c < '0' || c > '9') break;
                std::uint64_t digit = c - '0';
                // Tests before multiplying, since the product would wrap. With 1844674407370955161
                // read so far, a 5 still fits and gives the largest 64-bit value, while a 6
                // overflows. From then on digits are only consumed, and the number is read again
                // as floating point from its text.
                if (significand > (UINT64_MAX - digit) / 10) overflow = true;
                if (!overflow) significand = significand * 10 + digit;
                eat();
            }
        } else {
            throw error("invalid number");
        }
        bool is_float = overflow;
        unsigned char c = peek_or_null();
        if (c == '.') {
            is_float = true;
            eat();
            bool digit = false;
            while (peek_or_null() >= '0' && peek_or_null() <= '9') {
                eat();
                digit = true;
            }
            // At least one digit must follow the point. "1." at the end of the text gets the EOF
            // message, "1.x" the one for an invalid number.
            if (!digit) {
                if (peek()) throw peek_error("invalid number");
                throw peek_error("EOF while parsing a value");
            }
            c = peek_or_null();
        }
        if (c == 'e' || c == 'E') {
            is_float = true;
            eat();
            unsigned char sign = peek_or_null();
            if (sign == '+' || sign == '-') eat();
            // The exponent needs a digit after its optional sign, so "1e" and "1e+" fail here.
            auto d = next();
            if (!d) throw error("EOF while parsing a value");
            if (*d < '0' || *d > '9') throw error("invalid number");
            while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        }
        Number n{};
        if (is_float) {
            // strtod needs a terminated string, which a view into the text is not.
            std::string text(s_.substr(start, i_ - start));
            double v = std::strtod(text.c_str(), nullptr);
            // Only overflow is refused, as with 1e400; a number too small for a double becomes
            // zero or close to it.
            if (std::isinf(v)) throw error("number out of range");
            n.kind = Number::floating;
            n.f = positive ? v : -v;
        } else if (positive) {
            n.kind = Number::unsigned_int;
            // Below this point the number is a negative integer. The limit is one above INT64_MAX
            // because the signed range reaches one further down: -9223372036854775808 stays an
            // integer, -9223372036854775809 becomes floating point.
            n.u = significand;
        } else if (significand == 0 || significand > static_cast<std::uint64_t>(INT64_MAX) + 1) {
            // "-0" and integers below the signed range read as floating point.
            n.kind = Number::floating;
            n.f = -static_cast<double>(significand);
        } else {
            n.kind = Number::signed_int;
            // Negates in unsigned arithmetic, where wrapping is defined; negating as signed would
            // overflow for the lowest value.
            n.s = static_cast<std::int64_t>(0 - significand);
        }
        return n;
    }

    // Decodes the 4 hex digits of a \u escape.
    std::uint32_t hex_escape() {
        if (s_.size() - i_ < 4) {
            // Moves to the end first, so the error is placed there and not at the start of the
            // digits.
            i_ = s_.size();
            throw error("EOF while parsing a string");
        }
        std::uint32_t v = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            char c = s_[i_ + k];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else ok = false;
        }
        // All four bytes are consumed before the verdict, so an invalid escape is reported behind
        // them, whichever digit was wrong.
        i_ += 4;
        if (!ok) throw error("invalid escape");
        return v;
    }

    // The string body after its opening quote, up to and including the closing quote.
    // With `out` null the text is only checked.
    void parse_string_body(std::string* out) {
        // Bytes from 0x20 up are copied as they stand; only escapes are decoded, and UTF-8 is not
        // checked here.
        for (;;) {
            auto c = peek();
            if (!c) throw error("EOF while parsing a string");
            if (*c == '"') {
                eat();
                return;
            }
            if (*c == '\\') {
                eat();
                auto e = next();
                if (!e) throw error("EOF while parsing a string");
                char plain_char = 0;
                switch (*e) {
                    case '"': plain_char = '"'; break;
                    case '\\': plain_char = '\\'; break;
                    case '/': plain_char = '/'; break;
                    case 'b': plain_char = '\b'; break;
                    case 'f': plain_char = '\f'; break;
                    case 'n': plain_char = '\n'; break;
                    case 'r': plain_char = '\r'; break;
                    case 't': plain_char = '\t'; break;
                    case 'u': {
                        std::uint32_t n = hex_escape();
                        if (!out) break;  // checking only: any code unit is fine
                        if (n >= 0xDC00 && n <= 0xDFFF) throw error("lone leading surrogate in hex escape");
                        if (n >= 0xD800 && n <= 0xDBFF) {
                            if (peek_or_null() != '\\') {
                                eat();
                                throw error("unexpected end of hex escape");
                            }
                            eat();
                            if (peek_or_null() != 'u') {
                                eat();
                                throw error("unexpected end of hex escape");
                            }
                            eat();
                            std::uint32_t n2 = hex_escape();
                            if (n2 < 0xDC00 || n2 > 0xDFFF) throw error("lone leading surrogate in hex escape");
                            // Each half carries ten bits. D83D and DE00 give 0x3D and 0x200,
                            // joined to 0xF600, and adding 0x10000 makes U+1F600.
                            n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
                        }
                        utf8::append(*out, static_cast<char32_t>(n));
                        break;
                    }
                    default: throw error("invalid escape");
                }
                if (plain_char && out) *out += plain_char;
                continue;
            }
            // A raw line feed or tab inside quotes is refused; it has to be written as an escape.
            if (*c < 0x20) {
                eat();
                throw error("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (out) *out += static_cast<char>(*c);
            eat();
        }
    }

    // The description of the value ahead, for "invalid type" (consumes it when scalar).
    ReadError invalid_type_here(std::string_view expected) {
        // Returns the mismatch for the caller to throw, but a value that is itself malformed
        // throws its syntax error from here instead: where a string is expected, "12" gives a type
        // mismatch, while "nul" gives the EOF error.
        ReadError e;
        switch (peek_or_null()) {
            case 'n':
                eat();
                parse_ident("ull");
                e = plain(invalid_type("null", expected));
                break;
            case 't':
                eat();
                parse_ident("rue");
                e = plain(invalid_type(describe_bool(true), expected));
                break;
            case 'f':
                eat();
                parse_ident("alse");
                e = plain(invalid_type(describe_bool(false), expected));
                break;
            case '-':
                eat();
                e = plain(invalid_type(parse_number(false).describe(), expected));
                break;
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': e = plain(invalid_type(parse_number(true).describe(), expected)); break;
            case '"': {
                eat();
                std::string text;
                parse_string_body(&text);
                e = plain(invalid_type(describe_string(text), expected));
                break;
            }
            // Lists and objects are named by kind without being read, so the position stays at the
            // opening bracket.
            case '[': e = plain(invalid_type("sequence", expected)); break;
            case '{': e = plain(invalid_type("map", expected)); break;
            // No value starts with this byte, which makes it a syntax error and not a mismatch.
            default: e = peek_error("expected value");
        }
        fix_position(e);
        return e;
    }

    std::string read_string() {
        auto c = skip_ws();
        if (!c) throw peek_error("EOF while parsing a value");
        // The handler catches by reference, so the index it fills in travels on with the rethrown
        // error.
        try {
            if (*c != '"') throw invalid_type_here("a string");
            eat();
            std::string out;
            parse_string_body(&out);
            return out;
        } catch (ReadError& e) {
            fix_position(e);
            throw;
        }
    }

    bool read_bool() {
        auto c = skip_ws();
        if (!c) throw peek_error("EOF while parsing a value");
        try {
            if (*c == 't') {
                eat();
                parse_ident("rue");
                return true;
            }
            if (*c == 'f') {
                eat();
                parse_ident("alse");
                return false;
            }
            // Only reached when the value starts with neither "t" nor "f"; a misspelt "tru3" has
            // already failed in parse_ident.
            throw invalid_type_here("a boolean");
        } catch (ReadError& e) {
            fix_position(e);
            throw;
        }
    }

    // `max` is the largest value of the caller's type, and `expected` is that type's name in the
    // message.
    std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected) {
        auto c = skip_ws();
        if (!c) throw peek_error("EOF while parsing a value");
        try {
            Number n;
            if (*c == '-') {
                eat();
                n = parse_number(false);
            } else if (*c >= '0' && *c <= '9') {
                n = parse_number(true);
            } else {
                throw invalid_type_here(expected);
            }
            // Refuses whatever was classified as floating, even if it is whole: 5.0, 1e3, -0 and
            // integers too large for 64 bits.
            if (n.kind == Number::floating) throw plain(invalid_type(n.describe(), expected));
            // A negative or too large integer has the right type but a bad value, hence the other
            // wording: -3 gives "invalid value: integer `-3`, expected u32" when u32 is asked for.
            if (n.kind == Number::signed_int) throw plain(invalid_value(n.describe(), expected));
            if (n.u > max) throw plain(invalid_value(n.describe(), expected));
            return n.u;
        } catch (ReadError& e) {
            // The plain errors above have no index yet; they get the one just behind the number.
            fix_position(e);
            throw;
        }
    }

    // Skips one well-formed value of any kind, without a nesting limit.
    void ignore_value() {
        // `enclosing` is the innermost open container while a value is being read, and `stack`
        // holds those around it, outermost first. Keeping them in a string instead of recursing
        // means deep nesting uses heap memory, not call stack. In [1,{"a":2}] the "[" moves to
        // `stack` when the "{" opens, and comes back as `current` when that object closes.
        std::string stack;
        std::optional<char> enclosing;
        for (;;) {
            auto peeked = skip_ws();
            if (!peeked) throw peek_error("EOF while parsing a value");
            std::optional<char> frame;
            switch (*peeked) {
                case 'n':
                    eat();
                    parse_ident("ull");
                    break;
                case 't':
                    eat();
                    parse_ident("rue");
                    break;
                case 'f':
                    eat();
                    parse_ident("alse");
                    break;
                case '-':
                    eat();
                    ignore_integer();
                    break;
                case '0':
                case '1':
                case '2':
                case '3':
                case '4':
                case '5':
                case '6':
                case '7':
                case '8':
                case '9': ignore_integer(); break;
                case '"':
                    eat();
                    parse_string_body(nullptr);
                    break;
                case '[':
                case '{':
                    if (enclosing) stack += *enclosing;
                    enclosing.reset();
                    eat();
                    frame = static_cast<char>(*peeked);
                    break;
                default: throw peek_error("expected value");
            }
            bool accept_comma;
            char current;
            if (frame) {
                // Right after an opening bracket no comma may come, but a closing one may, which
                // allows empty containers.
                accept_comma = false;
                current = *frame;
            } else if (enclosing) {
                accept_comma = true;
                current = *enclosing;
                enclosing.reset();
            } else if (!stack.empty()) {
                accept_comma = true;
                current = stack.back();
                stack.pop_back();
            } else {
                // A scalar outside any container is complete by itself.
                return;
            }
            for (;;) {
                auto c = skip_ws();
                if (!c) throw peek_error(current == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
                if (*c == ',' && accept_comma) {
                    // After a comma another value or key is required, so "[1,]" fails with
                    // "expected value" and {"a":1,} with "key must be a string".
                    eat();
                    break;
                }
                bool closes = (*c == ']' && current == '[') || (*c == '}' && current == '{');
                if (!closes) {
                    if (accept_comma) throw peek_error(current == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                    // First element of a fresh container: the byte is left unread for the key or
                    // value code.
                    break;
                }
                eat();
                // The outermost container is closed, and the cursor stands just behind it.
                if (stack.empty()) return;
                // The closed container was itself a value of its parent, so the loop goes on there
                // and now accepts a comma.
                current = stack.back();
                stack.pop_back();
                accept_comma = true;
            }
            // An object needs its key and colon before each value, both for the first member and
            // after a comma.
            if (current == '{') {
                auto c = skip_ws();
                if (!c) throw peek_error("EOF while parsing an object");
                if (*c != '"') throw peek_error("key must be a string");
                eat();
                parse_string_body(nullptr);
                c = skip_ws();
                if (!c) throw peek_error("EOF while parsing an object");
                if (*c != ':') throw peek_error("expected `:`");
                eat();
            }
            enclosing = current;
        }
    }

    // Checks fractions and exponents too, despite the name. No value is computed, so a skipped
    // 1e999 passes although parse_number refuses it, and a number cut off after its point or "e"
    // is an "invalid number" here, without the EOF wording.
    void ignore_integer() {
        unsigned char c = next_or_null();
        if (c == '0') {
            unsigned char d = peek_or_null();
            if (d >= '0' && d <= '9') throw peek_error("invalid number");
        } else if (c >= '1' && c <= '9') {
            while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        } else {
            throw error("invalid number");
        }
        c = peek_or_null();
        if (c == '.') {
            eat();
            bool digit = false;
            while (peek_or_null() >= '0' && peek_or_null() <= '9') {
                eat();
                digit = true;
            }
            if (!digit) throw peek_error("invalid number");
            c = peek_or_null();
        }
        if (c == 'e' || c == 'E') {
            eat();
            unsigned char sign = peek_or_null();
            if (sign == '+' || sign == '-') eat();
            unsigned char d = next_or_null();
            if (d < '0' || d > '9') throw error("invalid number");
            while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        }
    }

    // The text is not owned; `i_` is the index of the next unread byte.
    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace velmora::store::detail
