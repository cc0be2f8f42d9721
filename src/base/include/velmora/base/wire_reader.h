#pragma once
// The one checked reader of SSH wire data (RFC 4251 section 5: byte, uint32, uint64 and
// string with a 32-bit length), used for key files and for SFTP packets alike. It reads
// bytes it does not own and never trusts a length or count field: every read checks the
// bytes that are really there, as OpenSSH's sshbuf does. One failure rule: a read that does
// not fit fails, and the reader stays failed (every later read fails, nothing remains), so
// a parser may read all its fields and ask `ok()` once at the end.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velmora {

class WireReader {
public:
    explicit WireReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::optional<std::uint8_t> u8();
    std::optional<std::uint32_t> u32();
    std::optional<std::uint64_t> u64();
    // A string with a 32-bit length: a view of its bytes (valid as long as the bytes read).
    std::optional<std::span<const std::uint8_t>> string();
    // The same string copied, its bytes unchanged (need not be UTF-8).
    std::optional<std::string> bytes();
    // `n` bytes without a length field.
    std::optional<std::span<const std::uint8_t>> raw(std::size_t n);

    bool ok() const { return !failed_; }
    // Bytes not read yet; none once a read has failed.
    std::size_t remaining() const { return failed_ ? 0 : bytes_.size() - pos_; }
    std::span<const std::uint8_t> rest() const { return bytes_.subspan(pos_, remaining()); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

}  // namespace velmora
