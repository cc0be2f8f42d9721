#include "wire.h"

#include <openssl/crypto.h>

namespace velmora::keys::detail {

void wipe(void* data, std::size_t size) {
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}
void wipe(Bytes& bytes) { wipe(bytes.data(), bytes.capacity()); }
void wipe(std::string& text) { wipe(text.data(), text.capacity()); }

void WireWriter::u32(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    raw(b);
}

void WireWriter::u8(std::uint8_t v) { raw(std::span<const std::uint8_t>(&v, 1)); }

void WireWriter::raw(std::span<const std::uint8_t> bytes) {
    // Grow through a wiped copy so that no stale key bytes stay behind in freed memory.
    if (out_.size() + bytes.size() > out_.capacity()) {
        Bytes bigger;
        bigger.reserve((out_.size() + bytes.size()) * 2);
        bigger.assign(out_.begin(), out_.end());
        wipe(out_);
        out_.swap(bigger);
    }
    out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void WireWriter::string(std::span<const std::uint8_t> bytes) {
    u32(static_cast<std::uint32_t>(bytes.size()));
    raw(bytes);
}

void WireWriter::string(std::string_view text) { string(as_bytes(text)); }

void WireWriter::mpint(std::span<const std::uint8_t> magnitude) {
    std::size_t start = 0;
    while (start < magnitude.size() && magnitude[start] == 0) ++start;
    auto digits = magnitude.subspan(start);
    bool extra = !digits.empty() && (digits[0] & 0x80) != 0;
    u32(static_cast<std::uint32_t>(digits.size() + (extra ? 1 : 0)));
    if (extra) u8(0);
    raw(digits);
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace velmora::keys::detail
