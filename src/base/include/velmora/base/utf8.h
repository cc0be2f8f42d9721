#pragma once
// UTF-8 checks shared by every library: a strict validity check, a lossy decode that
// replaces each maximal invalid subsequence with U+FFFD (the W3C/Unicode "substitution of
// maximal subparts" practice), and a cut at a character boundary.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::utf8 {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF, no sequence cut off at the end).
bool valid(std::string_view bytes);

// `bytes` as UTF-8 text: valid sequences are kept, each maximal invalid subsequence (a
// lone continuation byte, a bad lead byte, a sequence broken or cut off part-way) becomes
// one U+FFFD. Valid input comes back unchanged.
std::string lossy(std::string_view bytes);

// One character of `bytes` at byte `i` (i < size): a well-formed sequence gives its code
// point and length; an ill-formed one gives U+FFFD and the length of its maximal invalid
// subsequence (at least 1), as `lossy` replaces it.
struct Decoded {
    char32_t code_point;
    std::size_t length;
    bool valid;
};
Decoded decode(std::string_view bytes, std::size_t i);

// Like `lossy`, but each byte that does not belong to a well-formed sequence becomes its
// own U+FFFD (the older rule of the key and import readers, whose shown paths keep it).
std::string lossy_each_byte(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value.
void append(std::string& out, char32_t code_point);

// True for a code point with the Unicode White_Space property.
bool is_space(char32_t c);

// `text` without Unicode white space at either end; ill-formed bytes count as U+FFFD (not
// space).
std::string_view trim_space(std::string_view text);

// The longest prefix of `text` no longer than `max_bytes` that does not end inside a
// multi-byte sequence. Bytes before the cut are not checked.
std::string_view cut(std::string_view text, std::size_t max_bytes);

}  // namespace velmora::utf8
