#include "velmora/sftp/protocol.h"

#include <algorithm>
#include <cstring>

#include <velmora/base/utf8.h>

namespace velmora::sftp {

namespace {

constexpr std::uint32_t kAttrSize = 0x1;
constexpr std::uint32_t kAttrUidGid = 0x2;
constexpr std::uint32_t kAttrPermissions = 0x4;
constexpr std::uint32_t kAttrAcModTime = 0x8;
constexpr std::uint32_t kAttrExtended = 0x80000000;

// A string decoded as UTF-8, invalid sequences replaced with U+FFFD.
std::optional<std::string> read_text(WireReader& r) {
    auto raw = r.bytes();
    if (!raw) return std::nullopt;
    return utf8::lossy(*raw);
}

}  // namespace

std::optional<Attrs> parse_attrs(WireReader& r) {
    auto flags = r.u32();
    if (!flags) return std::nullopt;
    Attrs a;
    if (*flags & kAttrSize) a.size = r.u64();
    if (*flags & kAttrUidGid) {
        auto uid = r.u32();
        auto gid = r.u32();
        if (uid && gid) a.uid_gid = std::pair{*uid, *gid};
    }
    if (*flags & kAttrPermissions) a.permissions = r.u32();
    if (*flags & kAttrAcModTime) {
        auto at = r.u32();
        auto mt = r.u32();
        if (at && mt) a.atime_mtime = std::pair{*at, *mt};
    }
    if (*flags & kAttrExtended) {
        auto count = r.u32();
        // Each pair takes at least 8 bytes, so the loop ends with the bytes that are there.
        for (std::uint32_t i = 0; count && i < *count && r.ok(); ++i) {
            r.string();
            r.string();
        }
    }
    if (!r.ok()) return std::nullopt;
    return a;
}

std::optional<Status> parse_status(WireReader& r) {
    Status s;
    auto code = r.u32();
    if (!code) return std::nullopt;
    s.code = *code;
    // Version 3 servers send a message and a language tag; an early draft's bare code is
    // accepted with an empty message.
    if (r.remaining() > 0) {
        auto message = read_text(r);
        if (!message) return std::nullopt;
        s.message = std::move(*message);
        if (r.remaining() > 0 && !r.bytes()) return std::nullopt;
    }
    return s;
}

std::optional<std::string> parse_handle(WireReader& r) { return r.bytes(); }

std::optional<std::string> parse_data(WireReader& r) { return r.bytes(); }

std::optional<std::vector<NameEntry>> parse_names(WireReader& r) {
    auto count = r.u32();
    if (!count) return std::nullopt;
    std::vector<NameEntry> names;
    // An entry takes at least 12 bytes (two empty strings and the attribute flags): the
    // count cannot make us reserve more than the packet could hold.
    names.reserve(std::min<std::size_t>(*count, r.remaining() / 12));
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto name = r.bytes();
        auto longname = r.bytes();
        auto attrs = parse_attrs(r);
        if (!name || !longname || !attrs) return std::nullopt;
        names.push_back(NameEntry{std::move(*name), *attrs});
    }
    return names;
}

std::optional<VersionAnswer> parse_version(std::span<const std::uint8_t> body) {
    WireReader r(body);
    VersionAnswer v;
    auto version = r.u32();
    if (!version) return std::nullopt;
    v.version = *version;
    while (r.remaining() > 0) {
        auto name = r.bytes();
        auto data = r.bytes();
        if (!name || !data) return std::nullopt;
        v.extensions.emplace_back(std::move(*name), std::move(*data));
    }
    return v;
}

void Framer::feed(std::span<const std::uint8_t> bytes) {
    if (broken_) return;
    auto room = prepare(bytes.size());
    if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

namespace {
constexpr std::size_t kBufferGoal = 2 * 1024 * 1024;
}  // namespace

std::span<std::uint8_t> Framer::prepare(std::size_t n) {
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (buffer_.size() - end_ < n && begin_ > 0) {
        // Only the start of one packet is moved, and only when the room at the end has
        // run out, so a packet's bytes are moved rarely and never twice in a row.
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // Room for several reads at once keeps those moves rare for the largest packets.
    if (buffer_.size() - end_ < n) buffer_.resize(std::max(end_ + n, std::min<std::size_t>(8 * n, kBufferGoal)));
    return std::span<std::uint8_t>(buffer_).subspan(end_, n);
}

void Framer::commit(std::size_t n) { end_ = std::min(end_ + n, buffer_.size()); }

std::optional<Packet> Framer::next() {
    if (broken_) return std::nullopt;
    const std::size_t have = end_ - begin_;
    if (have < 4) return std::nullopt;
    WireReader head(std::span<const std::uint8_t>(buffer_).subspan(begin_, 4));
    const std::uint32_t len = *head.u32();
    if (len == 0 || len > max_body_) {
        broken_ = true;
        return std::nullopt;
    }
    if (have - 4 < len) return std::nullopt;
    Packet p;
    p.type = buffer_[begin_ + 4];
    p.body = std::span<const std::uint8_t>(buffer_).subspan(begin_ + 5, len - 1);
    begin_ += 4 + std::size_t{len};
    return p;
}

std::optional<std::uint32_t> Framer::head_id() const {
    if (end_ - begin_ < 9) return std::nullopt;
    WireReader r(std::span<const std::uint8_t>(buffer_).subspan(begin_ + 5, 4));
    return r.u32();
}

PacketBuilder::PacketBuilder(std::uint8_t type) {
    out_.assign(4, '\0');
    out_.push_back(static_cast<char>(type));
}

PacketBuilder& PacketBuilder::u8(std::uint8_t v) {
    out_.push_back(static_cast<char>(v));
    return *this;
}

PacketBuilder& PacketBuilder::u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>((v >> shift) & 0xFF));
    return *this;
}

PacketBuilder& PacketBuilder::u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    return u32(static_cast<std::uint32_t>(v));
}

PacketBuilder& PacketBuilder::string(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
    return *this;
}

PacketBuilder& PacketBuilder::attrs(const Attrs& a) {
    std::uint32_t flags = 0;
    if (a.size) flags |= kAttrSize;
    if (a.uid_gid) flags |= kAttrUidGid;
    if (a.permissions) flags |= kAttrPermissions;
    if (a.atime_mtime) flags |= kAttrAcModTime;
    u32(flags);
    if (a.size) u64(*a.size);
    if (a.uid_gid) u32(a.uid_gid->first).u32(a.uid_gid->second);
    if (a.permissions) u32(*a.permissions);
    if (a.atime_mtime) u32(a.atime_mtime->first).u32(a.atime_mtime->second);
    return *this;
}

PacketBuilder& PacketBuilder::raw(std::string_view bytes) {
    out_.append(bytes);
    return *this;
}

std::string PacketBuilder::finish() && {
    const auto len = static_cast<std::uint32_t>(out_.size() - 4);
    for (int i = 0; i < 4; ++i) out_[i] = static_cast<char>((len >> (24 - 8 * i)) & 0xFF);
    return std::move(out_);
}

}  // namespace velmora::sftp
