#pragma once
// Byte-level helpers shared by the key formats: the SSH wire encoding (uint32, string,
// mpint) and wiping of buffers that held key material.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::keys::detail {

using Bytes = std::vector<std::uint8_t>;

// Overwrites the memory so that no copy of key material outlives its use.
void wipe(void* data, std::size_t size);
void wipe(Bytes& bytes);
void wipe(std::string& text);

// Owns bytes and wipes them when it goes away.
struct SecureBytes {
    Bytes data;
    SecureBytes() = default;
    explicit SecureBytes(Bytes bytes) : data(std::move(bytes)) {}
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;
    SecureBytes(SecureBytes&&) = default;
    SecureBytes& operator=(SecureBytes&&) = default;
    ~SecureBytes() { wipe(data); }
};

// Reads the SSH wire encoding; every read fails (returns nothing) past the end.
class WireReader {
public:
    explicit WireReader(std::span<const std::uint8_t> data) : data_(data) {}
    std::optional<std::uint32_t> u32();
    std::optional<std::uint8_t> u8();
    std::optional<std::span<const std::uint8_t>> string();
    std::optional<std::string> text();
    std::optional<std::span<const std::uint8_t>> raw(std::size_t n);
    std::size_t remaining() const { return data_.size() - pos_; }
    std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

class WireWriter {
public:
    void u32(std::uint32_t value);
    void u8(std::uint8_t value);
    void string(std::span<const std::uint8_t> bytes);
    void string(std::string_view text);
    // An mpint from unsigned big-endian magnitude bytes (leading zeros dropped, a zero
    // byte added when the top bit is set).
    void mpint(std::span<const std::uint8_t> magnitude);
    void raw(std::span<const std::uint8_t> bytes);
    Bytes& bytes() { return out_; }
    ~WireWriter() { wipe(out_); }

private:
    Bytes out_;
};

std::span<const std::uint8_t> as_bytes(std::string_view text);

}  // namespace velmora::keys::detail
