#include "velmora/base/wire_reader.h"

namespace velmora {

std::optional<std::span<const std::uint8_t>> WireReader::raw(std::size_t n) {
    if (failed_ || bytes_.size() - pos_ < n) {
        failed_ = true;
        return std::nullopt;
    }
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
}

std::optional<std::uint8_t> WireReader::u8() {
    auto b = raw(1);
    if (!b) return std::nullopt;
    return (*b)[0];
}

std::optional<std::uint32_t> WireReader::u32() {
    auto b = raw(4);
    if (!b) return std::nullopt;
    const auto& v = *b;
    return (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | v[3];
}

std::optional<std::uint64_t> WireReader::u64() {
    auto b = raw(8);
    if (!b) return std::nullopt;
    std::uint64_t value = 0;
    for (std::uint8_t byte : *b) value = (value << 8) | byte;
    return value;
}

std::optional<std::span<const std::uint8_t>> WireReader::string() {
    auto len = u32();
    if (!len) return std::nullopt;
    return raw(*len);
}

std::optional<std::string> WireReader::bytes() {
    auto s = string();
    if (!s) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(s->data()), s->size());
}

}  // namespace velmora
