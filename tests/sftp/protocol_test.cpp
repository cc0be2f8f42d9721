// The protocol core: building packets, and the checked reader that never trusts a length.
#include <gtest/gtest.h>

#include <velmora/sftp/protocol.h>

namespace velmora::sftp {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(SftpProtocol, BuiltPacketsFrameAndParseBack) {
    Attrs a;
    a.size = 1ull << 40;
    a.permissions = 0100644;
    a.atime_mtime = std::pair{1u, 2u};
    PacketBuilder b(kName);
    b.u32(7).u32(2).string("one").string("long one").attrs(a).string("tw\xFFo").string("").attrs({});
    auto wire = bytes_of(std::move(b).finish());
    Framer f;
    // Fed one byte at a time: nothing comes out until the packet is whole.
    for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
        f.feed(std::span(wire).subspan(i, 1));
        ASSERT_FALSE(f.next());
    }
    f.feed(std::span(wire).subspan(wire.size() - 1));
    auto p = f.next();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, kName);
    WireReader r(p->body);
    EXPECT_EQ(r.u32(), 7u);
    auto names = parse_names(r);
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 2u);
    EXPECT_EQ((*names)[0].name, "one");
    EXPECT_EQ((*names)[0].attrs.size, 1ull << 40);
    EXPECT_EQ((*names)[0].attrs.permissions, 0100644u);
    EXPECT_FALSE((*names)[0].attrs.uid_gid);
    EXPECT_EQ((*names)[1].name, "tw\xFFo");  // the exact bytes, not UTF-8
    EXPECT_FALSE((*names)[1].attrs.permissions);
}

TEST(SftpProtocol, LengthAndCountFieldsAreNeverTrusted) {
    // A string longer than the packet, a name count far beyond the bytes, attributes cut off.
    PacketBuilder s(kStatus);
    s.u32(1).u32(4).u32(0xFFFFFFF0);
    auto wire = bytes_of(std::move(s).finish());
    WireReader r(std::span<const std::uint8_t>(wire).subspan(5));
    EXPECT_EQ(r.u32(), 1u);
    EXPECT_FALSE(parse_status(r));
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.u32());  // once failed, always failed

    PacketBuilder n(kName);
    n.u32(1).u32(0x7FFFFFFF).string("a").string("").u32(0);
    wire = bytes_of(std::move(n).finish());
    WireReader rn(std::span<const std::uint8_t>(wire).subspan(9));
    EXPECT_FALSE(parse_names(rn));

    PacketBuilder at(kAttrs);
    at.u32(1).u32(0x80000007).u64(5);
    wire = bytes_of(std::move(at).finish());
    WireReader ra(std::span<const std::uint8_t>(wire).subspan(9));
    EXPECT_FALSE(parse_attrs(ra));

    const std::uint8_t version_cut[] = {0, 0, 0, 3, 0, 0, 0, 9, 'x'};
    EXPECT_FALSE(parse_version(version_cut));
}

TEST(SftpProtocol, TheFramerRefusesZeroAndOversizedLengths) {
    for (std::uint32_t len : {0u, kMaxIncomingPacket + 1, 0xFFFFFFFFu}) {
        Framer f;
        std::uint8_t head[] = {static_cast<std::uint8_t>(len >> 24),
                               static_cast<std::uint8_t>(len >> 16),
                               static_cast<std::uint8_t>(len >> 8),
                               static_cast<std::uint8_t>(len),
                               101,
                               0,
                               0,
                               0,
                               42};
        f.feed(head);
        EXPECT_FALSE(f.next());
        EXPECT_TRUE(f.broken()) << len;
        EXPECT_EQ(f.head_id(), 42u);
    }
    Framer ok;
    std::uint8_t head[] = {0, 4, 0, 0, 103};  // the largest allowed length, not yet complete
    ok.feed(head);
    EXPECT_FALSE(ok.next());
    EXPECT_FALSE(ok.broken());
}

}  // namespace
}  // namespace velmora::sftp
