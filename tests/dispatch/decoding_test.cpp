// Argument decoding through the dispatcher: the exact texts, ranges, optional arguments,
// channels, raw bodies and the dictation body.
#include <gtest/gtest.h>

#include "dispatch/voice_request.h"
#include "harness.h"

namespace {

using namespace velmora;
using nlohmann::json;
using test::Harness;

struct DecodeCase {
    const char* command;
    const char* args;
    const char* text;
};

class DecodeErrors : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeErrors, ExactText) {
    Harness h;
    auto a = h.call(GetParam().command, json::parse(GetParam().args));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, GetParam().text);
}

#define HOST R"({"name":"n","address":"127.0.0.1","port":1,"user":"u","key_path":""})"

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeErrors,
    ::testing::Values(
        DecodeCase{"ssh_resize", R"({"id":1,"cols":1.5,"rows":24})",
                   "invalid args `cols` for command `ssh_resize`: invalid type: floating point `1.5`, expected u32"},
        DecodeCase{"ssh_resize", R"({"id":1,"cols":"80","rows":24})",
                   "invalid args `cols` for command `ssh_resize`: invalid type: string \"80\", expected u32"},
        DecodeCase{"ssh_resize", R"({"id":1,"cols":-1,"rows":24})",
                   "invalid args `cols` for command `ssh_resize`: invalid value: integer `-1`, expected u32"},
        DecodeCase{"ssh_resize", R"({"id":4294967296,"cols":1,"rows":24})",
                   "invalid args `id` for command `ssh_resize`: invalid value: integer `4294967296`, expected u32"},
        DecodeCase{"ssh_resize", R"({"ID":1,"cols":80,"rows":24})",
                   "invalid args `id` for command `ssh_resize`: command ssh_resize missing required key id"},
        DecodeCase{"ssh_connect", R"({"host":)" HOST R"(,"remember":false,"cols":80,"rows":24})",
                   "invalid args `onData` for command `ssh_connect`: command ssh_connect missing required key onData"},
        DecodeCase{"ssh_connect", R"({"host":)" HOST R"(,"remember":false,"cols":80,"rows":24,"onData":7})",
                   "invalid args `onData` for command `ssh_connect`: expected a channel reference, found 7"},
        DecodeCase{"ssh_connect", R"({"host":{"name":"n"},"remember":false})",
                   "invalid args `host` for command `ssh_connect`: missing field `address`"},
        DecodeCase{"ssh_connect", R"({"host":)" HOST R"(,"secret":5})",
                   "invalid args `secret` for command `ssh_connect`: invalid type: integer `5`, expected a string"},
        DecodeCase{"known_host_remove", R"({"address":"a","port":65536})",
                   "invalid args `port` for command `known_host_remove`: invalid value: integer `65536`, expected u16"},
        DecodeCase{"ssh_ack", R"({"id":1,"bytes":-5})",
                   "invalid args `bytes` for command `ssh_ack`: invalid value: integer `-5`, expected u64"},
        DecodeCase{"sftp_delete", R"({"id":1,"path":"a","isDir":"yes"})",
                   "invalid args `isDir` for command `sftp_delete`: invalid type: string \"yes\", expected a boolean"},
        DecodeCase{
            "hosts_import", R"({"existing":"a"})",
            "invalid args `existing` for command `hosts_import`: invalid type: string \"a\", expected a sequence"},
        DecodeCase{
            "secret_forget", R"({"host":)" HOST R"(,"keep":[["n","a",22]]})",
            "invalid args `keep` for command `secret_forget`: invalid length 3, expected struct Host with 6 elements"},
        DecodeCase{"store_save", R"({"store":{"hosts":[["n","a",22,"u","",[],1]]}})",
                   "invalid args `store` for command `store_save`: invalid length 7, expected fewer elements in array"},
        DecodeCase{"log_event", R"({"cat":"ui","ev":"x","tab":"1","data":{}})",
                   "invalid args `tab` for command `log_event`: invalid type: string \"1\", expected u32"},
        DecodeCase{"log_event", R"({"cat":"ui","ev":"x"})",
                   "invalid args `data` for command `log_event`: command log_event missing required key data"},
        DecodeCase{"feedback_send", R"({"message":"m","contact":null,"includeLogs":true})",
                   "invalid args `contact` for command `feedback_send`: invalid type: null, expected a string"}));

TEST(Decoding, OptionalArgumentsAbsentOrNull) {
    Harness h;
    // Decoding succeeds (the body is reached) when the optional keys are absent or null.
    // (No connection 1 exists: the body's first step, the connection lookup, answers.)
    const char* gone = "Die Verbindung besteht nicht mehr.";
    EXPECT_EQ(h.call("sftp_list", {{"id", 1}}).value, gone);
    EXPECT_EQ(h.call("sftp_list", {{"id", 1}, {"path", nullptr}}).value, gone);
    EXPECT_EQ(h.call("sftp_delete", {{"id", 1}, {"path", "a"}, {"isDir", true}}).value, gone);
    // ssh_connect's body answers a connect error object when nothing listens on the port.
    EXPECT_TRUE(h.call("ssh_connect", {{"host", json::parse(HOST)},
                                       {"secret", nullptr},
                                       {"remember", true},
                                       {"trust", nullptr},
                                       {"cols", 80},
                                       {"rows", 24},
                                       {"tabKey", nullptr},
                                       {"onData", "__channel__:3"},
                                       {"misspelt", 1}})
                    .value.is_object());
}

TEST(Decoding, RawBodyWhereArgumentsAreExpected) {
    Harness h;
    auto pending = h.start("store_save", framework::RawBody{std::vector<std::byte>(4), {}});
    auto a = pending->wait();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value,
              "invalid args `store` for command `store_save`: command store_save expected a value for key store but "
              "the IPC call used a bytes payload");
}

TEST(Decoding, DictationBody) {
    framework::Invocation inv;
    std::vector<std::byte> bytes(10);
    // 1.0f and -2.5f, low byte first, then two stray bytes.
    const unsigned char raw[10] = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0, 0x12, 0x34};
    for (int i = 0; i < 10; ++i) bytes[i] = std::byte{raw[i]};
    inv.payload = framework::RawBody{bytes, {{"model", "base\tq"}, {"lang", "d\xc3\xa9"}}};
    auto request = app::decode_voice_request(inv);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->samples, (std::vector<float>{1.0f, -2.5f}));
    EXPECT_EQ(request->model, "base\tq");
    EXPECT_EQ(request->lang, "");

    inv.payload = json::object();
    EXPECT_EQ(app::decode_voice_request(inv).error().message, "Die Aufnahme kam nicht an.");
}

TEST(Decoding, DictationSizeLimit) {
    Harness h;
    // A body at the limit is taken; without a "model" header it stops at the model lookup.
    auto at_limit = h.start("voice_transcribe", framework::RawBody{std::vector<std::byte>(67108864), {}})->wait();
    EXPECT_EQ(at_limit.value, "Dieses Sprachmodell gibt es nicht.");
    auto over = h.start("voice_transcribe", framework::RawBody{std::vector<std::byte>(67108865), {}})->wait();
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.value, "Die Aufnahme kam nicht an.");
    auto json_payload = h.call("voice_transcribe", {{"samples", json::array()}});
    EXPECT_EQ(json_payload.value, "Die Aufnahme kam nicht an.");
}

}  // namespace
