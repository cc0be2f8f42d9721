// Records and plain values read from command arguments: same rules, no positions.
#include <gtest/gtest.h>

#include "velmora/store/value_read.h"

namespace {

using namespace velmora::store;
using nlohmann::json;

// An array fills the fields by position: name, address, port, user, key_path, tunnels. The last
// may be absent, so five elements are enough although the message for three speaks of 6. A seventh
// is refused here by length, while the text reader calls it trailing characters.
TEST(StoreValue, HostArrayForms) {
    auto five = host_from_json(json::parse(R"(["n","a",22,"u",""])"));
    ASSERT_TRUE(five);
    EXPECT_TRUE(five->tunnels.empty());
    auto three = host_from_json(json::parse(R"(["n","a",22])"));
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error().message, "invalid length 3, expected struct Host with 6 elements");
    auto seven = host_from_json(json::parse(R"(["n","a",22,"u","",[],1])"));
    ASSERT_FALSE(seven);
    EXPECT_EQ(seven.error().message, "invalid length 7, expected fewer elements in array");
}

// Input and expected message; the value is already parsed when it is checked, so the message
// carries no line or column.
struct ValueCase {
    const char* json_text;
    const char* message;
};

class HostValueErrors : public ::testing::TestWithParam<ValueCase> {};

TEST_P(HostValueErrors, Message) {
    // json::parse throws on broken syntax, so each entry of the table must be well-formed JSON
    // whose shape or values are wrong.
    auto host = host_from_json(json::parse(GetParam().json_text));
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostValueErrors,
    ::testing::Values(ValueCase{R"({"address":"a","user":"u","key_path":""})", "missing field `name`"},
                      ValueCase{R"({"name":"n","address":"a","port":22,"key_path":""})", "missing field `user`"},
                      ValueCase{R"({"name":"n","address":"a","port":65536,"user":"u","key_path":""})",
                                "invalid value: integer `65536`, expected u16"},
                      ValueCase{R"({"name":"n","address":"a","port":-1,"user":"u","key_path":""})",
                                "invalid value: integer `-1`, expected u16"},
                      ValueCase{R"({"name":"n","address":"a","port":22.0,"user":"u","key_path":""})",
                                "invalid type: floating point `22.0`, expected u16"},
                      ValueCase{R"({"name":null,"address":"a","port":22,"user":"u","key_path":""})",
                                "invalid type: null, expected a string"},
                      ValueCase{R"(true)", "invalid type: boolean `true`, expected struct Host"},
                      ValueCase{R"({"name":"n","address":"a","port":1,"user":"u","key_path":"","tunnels":{}})",
                                "invalid type: map, expected a sequence"}));

// Nothing is converted on the way: "80" is not a number and 0 is not false. The limits are tested
// on both sides: 4294967295 and 18446744073709551615 are the largest accepted values, while 65536
// is one above the u16 range.
TEST(StoreValue, PlainValues) {
    EXPECT_EQ(u32_from_value(json::parse("1.5")).error().message, "invalid type: floating point `1.5`, expected u32");
    EXPECT_EQ(u32_from_value(json("80")).error().message, "invalid type: string \"80\", expected u32");
    EXPECT_EQ(u32_from_value(json(-1)).error().message, "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(*u32_from_value(json(4294967295u)), 4294967295u);
    EXPECT_EQ(*u64_from_value(json::parse("18446744073709551615")), 18446744073709551615ull);
    EXPECT_EQ(u16_from_value(json(65536)).error().message, "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(bool_from_value(json(0)).error().message, "invalid type: integer `0`, expected a boolean");
    EXPECT_EQ(strings_from_value(json::parse(R"(["a",1])")).error().message,
              "invalid type: integer `1`, expected a string");
}

// The command name passed in becomes part of the message. An absent host key and a host that
// cannot be read share the same opening and differ after the colon.
TEST(StoreValue, HostFromValueWordsTheArgument) {
    auto missing = host_from_value(json::object(), "ssh_connect");
    EXPECT_EQ(missing.error().message,
              "invalid args `host` for command `ssh_connect`: command ssh_connect missing required key host");
    // Address and user are both absent here; the first one in field order is reported.
    auto bad = host_from_value(json::parse(R"({"host":{"name":"n"}})"), "secret_saved");
    EXPECT_EQ(bad.error().message, "invalid args `host` for command `secret_saved`: missing field `address`");
    // The host may come in array form here too, and arguments beside it are ignored.
    auto ok = host_from_value(json::parse(R"({"host":["n","a",22,"u","k"],"other":1})"), "secret_saved");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->key_path, "k");
}

// Reading the argument does not judge its version: 5 passes through unchanged, so that store_save
// can see it and refuse. Unknown keys are skipped.
TEST(StoreValue, StoreArgumentKeepsItsVersion) {
    auto s = store_from_json(json::parse(R"({"version":5,"hosts":[],"extra":1})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->version, 5u);
}

}  // namespace
