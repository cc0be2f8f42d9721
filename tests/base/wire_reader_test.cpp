#include <velmora/base/wire_reader.h>

#include <gtest/gtest.h>

#include <vector>

namespace velmora {
namespace {

TEST(WireReader, ReadsEachFieldBigEndianInOrder) {
    const std::vector<std::uint8_t> wire = {7,                                               // u8
                                            0x01, 0x02, 0x03, 0x04,                          // u32
                                            0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x05,  // u64
                                            0,    0,    0,    3,    'a',  0xFF, 'c',         // string
                                            0,    0,    0,    0,                             // empty string
                                            'x',  'y'};
    WireReader r(wire);
    EXPECT_EQ(r.u8(), 7);
    EXPECT_EQ(r.u32(), 0x01020304u);
    EXPECT_EQ(r.u64(), (std::uint64_t{1} << 40) + 5);
    EXPECT_EQ(r.bytes(), std::string("a\xFF"
                                     "c"));  // the exact bytes
    auto empty = r.string();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(r.remaining(), 2u);
    auto tail = r.raw(2);
    ASSERT_TRUE(tail);
    EXPECT_EQ((*tail)[1], 'y');
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_TRUE(r.ok());
}

// Every kind of read past the end fails, and so does every read after it: a parser asks once.
TEST(WireReader, AReadPastTheEndFailsForGood) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> wire;
        bool (*read)(WireReader&);
    } cases[] = {
        {"u8 of nothing", {}, [](WireReader& r) { return r.u8().has_value(); }},
        {"u32 of three bytes", {1, 2, 3}, [](WireReader& r) { return r.u32().has_value(); }},
        {"u64 of seven bytes", {1, 2, 3, 4, 5, 6, 7}, [](WireReader& r) { return r.u64().has_value(); }},
        {"length field cut off", {0, 0, 1}, [](WireReader& r) { return r.string().has_value(); }},
        {"length beyond the bytes", {0, 0, 0, 5, 'a', 'b'}, [](WireReader& r) { return r.bytes().has_value(); }},
        {"length near 2^32", {0xFF, 0xFF, 0xFF, 0xF0, 'a'}, [](WireReader& r) { return r.string().has_value(); }},
        {"raw beyond the bytes", {1, 2}, [](WireReader& r) { return r.raw(3).has_value(); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        WireReader r(std::span<const std::uint8_t>(c.wire));
        EXPECT_FALSE(c.read(r));
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.remaining(), 0u);
        EXPECT_TRUE(r.rest().empty());
        EXPECT_FALSE(r.u8());
        EXPECT_FALSE(r.raw(0));
    }
    // A good read after a failed one on bytes that would fit still fails.
    const std::vector<std::uint8_t> wire = {0, 0, 0, 9, 'a', 'b', 'c', 'd'};
    WireReader r(wire);
    EXPECT_FALSE(r.string());
    EXPECT_FALSE(r.u32());
}

}  // namespace
}  // namespace velmora
