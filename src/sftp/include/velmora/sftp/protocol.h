#pragma once
// SFTP version 3 on the wire (draft-ietf-secsh-filexfer-02 plus the OpenSSH extensions):
// packet building, and the parsers of answers. Every byte that comes off the wire is read
// through the checked WireReader (velmora/base/wire_reader.h), which never trusts a length
// or count field. Nothing here does I/O.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <velmora/base/wire_reader.h>

namespace velmora::sftp {

enum PacketType : std::uint8_t {
    kInit = 1,
    kVersion = 2,
    kOpen = 3,
    kClose = 4,
    kRead = 5,
    kWrite = 6,
    kLstat = 7,
    kFstat = 8,
    kSetstat = 9,
    kFsetstat = 10,
    kOpendir = 11,
    kReaddir = 12,
    kRemove = 13,
    kMkdir = 14,
    kRmdir = 15,
    kRealpath = 16,
    kStat = 17,
    kRename = 18,
    kReadlink = 19,
    kSymlink = 20,
    kStatus = 101,
    kHandle = 102,
    kData = 103,
    kName = 104,
    kAttrs = 105,
    kExtended = 200,
    kExtendedReply = 201,
};

enum StatusCode : std::uint32_t {
    kOk = 0,
    kEof = 1,
    kNoSuchFile = 2,
    kPermissionDenied = 3,
    kFailure = 4,
    kBadMessage = 5,
    kNoConnection = 6,
    kConnectionLost = 7,
    kOpUnsupported = 8,
};

// The largest packet body (everything after the length field) the client accepts from a
// server: OpenSSH's own message limit. A longer length field ends the session.
inline constexpr std::uint32_t kMaxIncomingPacket = 256 * 1024;

// File attributes; each field is present only when the server sent it.
struct Attrs {
    std::optional<std::uint64_t> size;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> uid_gid;
    std::optional<std::uint32_t> permissions;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> atime_mtime;
};

// Kinds from a permission field (POSIX file-type bits).
inline bool is_dir_mode(std::uint32_t mode) { return (mode & 0170000) == 0040000; }
inline bool is_link_mode(std::uint32_t mode) { return (mode & 0170000) == 0120000; }
inline bool is_file_mode(std::uint32_t mode) { return (mode & 0170000) == 0100000; }

struct NameEntry {
    // The bytes exactly as the server sent them: a name need not be UTF-8, and only its
    // exact bytes name the file when it is sent back.
    std::string name;
    Attrs attrs;
};

struct Status {
    std::uint32_t code = 0;
    std::string message;  // decoded as UTF-8, invalid sequences replaced
};

struct VersionAnswer {
    std::uint32_t version = 0;
    std::vector<std::pair<std::string, std::string>> extensions;  // raw name and data
};

// One packet off the wire: its type and the body after the type byte.
struct Packet {
    std::uint8_t type = 0;
    std::span<const std::uint8_t> body;
};

// Answer bodies after the request id. Each returns nothing when the body is malformed.
std::optional<Status> parse_status(WireReader& r);
std::optional<std::string> parse_handle(WireReader& r);
std::optional<std::string> parse_data(WireReader& r);
std::optional<std::vector<NameEntry>> parse_names(WireReader& r);
// An attribute block: the flags and the fields they announce (extended pairs skipped).
std::optional<Attrs> parse_attrs(WireReader& r);
// The whole body of SSH_FXP_VERSION (no request id).
std::optional<VersionAnswer> parse_version(std::span<const std::uint8_t> body);

// Splits a byte stream into packets. `next` gives the next complete packet, nothing while
// one is incomplete, and sets `broken` for a length field of 0 or above the limit (the
// stream cannot be trusted after that). A returned packet's bytes stay valid until the
// next call of `feed` or `next`.
class Framer {
public:
    explicit Framer(std::uint32_t max_body = kMaxIncomingPacket) : max_body_(max_body) {}
    void feed(std::span<const std::uint8_t> bytes);
    // Room for at least `n` more bytes at the end, to read into directly (no copy through
    // another buffer); `commit` then adds the bytes written there. The room stays valid
    // until the next call of `feed`, `prepare` or `next`.
    std::span<std::uint8_t> prepare(std::size_t n);
    void commit(std::size_t n);
    std::optional<Packet> next();
    bool broken() const { return broken_; }
    // The request id of the packet at the head when its first bytes are there (for the
    // packet that broke the stream).
    std::optional<std::uint32_t> head_id() const;
    // Bytes of a packet begun but not complete.
    std::size_t pending() const { return end_ - begin_; }

private:
    std::vector<std::uint8_t> buffer_;  // grows, never shrinks; bytes in [begin_, end_)
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint32_t max_body_;
    bool broken_ = false;
};

// Builds one packet: length field, type, then the fields in order.
class PacketBuilder {
public:
    explicit PacketBuilder(std::uint8_t type);
    PacketBuilder& u8(std::uint8_t v);
    PacketBuilder& u32(std::uint32_t v);
    PacketBuilder& u64(std::uint64_t v);
    PacketBuilder& string(std::string_view s);
    PacketBuilder& attrs(const Attrs& a);
    // Bytes appended as they are (fields encoded elsewhere).
    PacketBuilder& raw(std::string_view bytes);
    // The finished packet with its length field filled in.
    std::string finish() &&;

private:
    std::string out_;
};

}  // namespace velmora::sftp
