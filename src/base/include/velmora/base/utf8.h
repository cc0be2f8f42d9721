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

// The longest prefix of `text` no longer than `max_bytes` that does not end inside a
// multi-byte sequence. Bytes before the cut are not checked.
std::string_view cut(std::string_view text, std::size_t max_bytes);

}  // namespace velmora::utf8
