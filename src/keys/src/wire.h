#pragma once
// Byte-level helpers shared by the key formats: writing the SSH wire encoding (uint32,
// string, mpint; key material is read with velmora/base/wire_reader.h) and wiping of
// buffers that held key material.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <velmora/base/wire_reader.h>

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
