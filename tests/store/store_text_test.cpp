// The store file's reader and writer: byte-exact round trips of fixture files and the
// reader's messages with their positions.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "velmora/store/store.h"
#include "scratch_dir.h"

namespace {

using namespace velmora::store;

// The path is built from the source folder set at compile time, so the tests do not depend on the
// working directory.
std::string fixture(const std::string& name) {
    return velmora::testing::read_file(std::string(VELMORA_SOURCE_DIR) + "/tests/store/fixtures/" + name);
}

// Reading and writing back must reproduce the fixture exactly, including key order, indentation
// and escapes. The single checks in between show that the values were decoded and not merely
// carried through as text.
TEST(StoreText, FullFileRoundTripsByteForByte) {
    const auto text = fixture("full.json");
    auto store = read_store_text(text);
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_EQ(store->hosts.size(), 2u);
    EXPECT_EQ(store->hosts[0].name, "Prod \"eu\" ☃");
    // The name holds a tab, a backslash and the control character 01, each of which JSON requires
    // to be escaped on writing.
    EXPECT_EQ(store->hosts[0].tunnels[1].name, "tab\there\\back\x01");
    EXPECT_TRUE(store->hosts[0].tunnels[0].auto_start);
    // 4294967295 is 2^32 - 1, the largest value the field can hold; one more is an error in the
    // table below.
    EXPECT_EQ(store->settings.scrollback, 4294967295u);
    EXPECT_EQ(write_store_pretty(*store), text);
}

// A file may be accepted in a form the writer would not produce; writing it gives the regular
// form, kept in a second fixture.
TEST(StoreText, LooseFileIsNormalisedOnWrite) {
    auto store = read_store_text(fixture("loose.json"));
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_EQ(write_store_pretty(*store), fixture("loose.expected.json"));
}

// Whitespace around the value is allowed, and absent fields take their defaults, so {} equals
// Store{}. The dumped string also fixes the key order, which is not alphabetical: "version" comes
// before "hosts".
TEST(StoreText, EmptyObjectIsTheDefaultStore) {
    auto store = read_store_text(" {}\r\n\t");
    ASSERT_TRUE(store);
    EXPECT_EQ(*store, Store{});
    EXPECT_EQ(store_to_json(*store).dump(),
              R"({"version":1,"hosts":[],"settings":{"scrollback":10000,"font_size":14,)"
              R"("paste_dir":"~/velmora-paste","voice_model":"","voice_lang":"","language":""}})");
}

// Zero must not be taken for an absent version: a file without the field gets 1, one with 0 keeps
// 0.
TEST(StoreText, VersionZeroIsKept) {
    auto store = read_store_text(R"({"version":0})");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->version, 0u);
    EXPECT_NE(write_store_pretty(*store).find("\"version\": 0,"), std::string::npos);
}

// Pins the layout: two spaces for each level, an empty list as [] on one line, and no newline
// after the last brace.
TEST(StoreText, EmptyHostListAndSettingsAreWritten) {
    Store s;
    EXPECT_EQ(write_store_pretty(s),
              "{\n  \"version\": 1,\n  \"hosts\": [],\n  \"settings\": {\n    \"scrollback\": 10000,\n"
              "    \"font_size\": 14,\n    \"paste_dir\": \"~/velmora-paste\",\n    \"voice_model\": \"\",\n"
              "    \"voice_lang\": \"\",\n    \"language\": \"\"\n  }\n}");
}

// Input for the reader and the full message expected, position included. Lines and columns count
// from 1, and columns count bytes within the line.
struct ReaderCase {
    std::string text;
    std::string message;
};

// Empty because TestWithParam already supplies GetParam(); the TEST_P body runs once for each
// entry of the table.
class ReaderErrors : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderErrors, MessageAndPosition) {
    auto store = read_store_text(GetParam().text);
    // The input is added to the failure output because the generated test name holds just an
    // index.
    ASSERT_FALSE(store) << GetParam().text;
    EXPECT_EQ(store.error().message, GetParam().message) << GetParam().text;
}

// The column is mostly that of the last byte read. In {"hosts":[],"hosts":[]} the repeated key
// ends at column 19; a port of 65536 starting at column 44 is reported at 48, its last digit.
// Empty input gives column 0, since nothing was read. A wrongly placed map is reported one byte
// before its brace: in {"hosts":{}} the brace is at 10 and the message says 9. Values under
// unknown keys such as "a" are skipped but must still be valid JSON. Records may also be arrays,
// filled by position, so in [1,2,3,4] the 2 lands on hosts.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderErrors,
    ::testing::Values(
        ReaderCase{"", "EOF while parsing a value at line 1 column 0"},
        ReaderCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        ReaderCase{R"({"hosts":[],"hosts":[]})", "duplicate field `hosts` at line 1 column 19"},
        ReaderCase{R"({"hosts":[{"name":"a","address":"b","port":22,"key_path":""}]})",
                   "missing field `user` at line 1 column 60"},
        ReaderCase{R"({"hosts":[{"address":"b","user":"u","key_path":""}]})",
                   "missing field `name` at line 1 column 50"},
        ReaderCase{R"({"hosts":[{"name":"a","address":"b","port":65536,"user":"u","key_path":""}]})",
                   "invalid value: integer `65536`, expected u16 at line 1 column 48"},
        ReaderCase{R"({"hosts":[{"name":"a","address":"b","port":-1}]})",
                   "invalid value: integer `-1`, expected u16 at line 1 column 45"},
        ReaderCase{R"({"hosts":[{"name":"a","address":"b","port":22.0}]})",
                   "invalid type: floating point `22.0`, expected u16 at line 1 column 47"},
        ReaderCase{R"({"hosts":[{"name":"a","address":"b","port":"22"}]})",
                   "invalid type: string \"22\", expected u16 at line 1 column 47"},
        ReaderCase{R"({"hosts":[["a","b",22]]})",
                   "invalid length 3, expected struct Host with 6 elements at line 1 column 22"},
        ReaderCase{R"({"hosts":[["a","b",22,"u","k",[],7]]})", "trailing characters at line 1 column 34"},
        ReaderCase{R"({"hosts":[["a","b",22,"u","k",[],]]})", "trailing comma at line 1 column 34"},
        ReaderCase{R"({"version":1,})", "trailing comma at line 1 column 14"},
        ReaderCase{R"({"version":1} x)", "trailing characters at line 1 column 15"},
        ReaderCase{R"({"version":1)", "EOF while parsing an object at line 1 column 12"},
        ReaderCase{R"({"version" 1})", "expected `:` at line 1 column 12"},
        ReaderCase{R"({"a":[1,2}})", "expected `,` or `]` at line 1 column 10"},
        ReaderCase{R"({"a":{"b" 1}})", "expected `:` at line 1 column 11"},
        ReaderCase{R"({"a":tru})", "expected ident at line 1 column 9"},
        ReaderCase{R"({"a":01})", "invalid number at line 1 column 7"},
        ReaderCase{R"({"version":1e999})", "number out of range at line 1 column 16"},
        ReaderCase{R"({"a":"\x"})", "invalid escape at line 1 column 8"},
        ReaderCase{"{\"a\":\"\x01\"}",
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        ReaderCase{R"({"settings":{"language":"\udc00"}})", "lone leading surrogate in hex escape at line 1 column 31"},
        ReaderCase{R"({"settings":{"language":"\ud800x"}})", "unexpected end of hex escape at line 1 column 32"},
        ReaderCase{R"({"settings":{"language":"abc)", "EOF while parsing a string at line 1 column 28"},
        ReaderCase{R"({1:2})", "key must be a string at line 1 column 2"},
        ReaderCase{R"([1,2,3,4])", "invalid type: integer `2`, expected a sequence at line 1 column 4"},
        ReaderCase{R"("store")", "invalid type: string \"store\", expected struct Store at line 1 column 7"},
        ReaderCase{R"({"hosts":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
        ReaderCase{R"({"hosts":[null]})", "invalid type: null, expected struct Host at line 1 column 14"},
        ReaderCase{R"({"settings":{"font_size":1.5e300}})",
                   "invalid type: floating point `1.5e300`, expected u32 at line 1 column 32"},
        ReaderCase{R"({"settings":{"scrollback":4294967296}})",
                   "invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
        ReaderCase{
            R"({"hosts":[{"name":"a","address":"b","port":1,"user":"u","key_path":"","tunnels":[{"auto_start":1}]}]})",
            "invalid type: integer `1`, expected a boolean at line 1 column 96"},
        ReaderCase{"{\n  \"version\": true\n}", "invalid type: boolean `true`, expected u32 at line 2 column 17"}));

}  // namespace
