// Feedback reports against a real HTTP server on loopback: the body and its member order,
// the headers and their order, the signature, and each kind of answer.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "answering_peer.h"
#include "http_peer.h"
#include "redirect_peer.h"
#include "scoped_env.h"
#include "silent_peer.h"
#include "velmora/feedback/feedback.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using velmora::test::HttpPeer;

// Expected user texts by outcome: kNotSent when no usable connection comes about or the status is
// 400 or 500, kRefused for 201, 204 and a redirect, kBadAnswer for a 200 whose body yields no
// string id.
const char* kNotSent = "Der Bericht ließ sich nicht senden. Prüfe deine Internetverbindung.";
const char* kRefused = "Der Server hat den Bericht abgelehnt. Versuch es später noch einmal.";
const char* kBadAnswer = "Ungültige Antwort vom Server.";

// Computes the expected signature directly with OpenSSL, so the tests do not check the feedback
// code against itself. The key is the VELMORA_FEEDBACK_KEY macro, so the build of this test needs
// the same value as the code under test.
std::string hmac_hex(const std::string& input) {
    const std::string key = VELMORA_FEEDBACK_KEY;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &len);
    std::string out;
    // Two hex digits and the terminator; the 32 bytes of a SHA-256 MAC become 64 lower-case
    // characters.
    char buf[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", mac[i]);
        out += buf;
    }
    return out;
}

// The tests here talk to send_feedback through the environment: VELMORA_FEEDBACK_URL points it at
// peer_, and the event log's folder decides where the reporter id is stored.
class Feedback : public ::testing::Test {
protected:
    // peer_ already listens when SetUp runs, because its constructor picks the port, so url() is
    // final here.
    void SetUp() override {
        log_ = velmora::log::make_event_log(dir_ / "logs");
        ::setenv("VELMORA_FEEDBACK_URL", peer_.url().c_str(), 1);
    }
    // The environment belongs to the whole process; a URL left set would point later tests at a
    // port whose peer is gone.
    void TearDown() override { ::unsetenv("VELMORA_FEEDBACK_URL"); }
    std::string read(const fs::path& p) { return velmora::testing::read_file(p); }
    void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        out << text;
    }

    // Declared before dir_, which is initialised from it; swapping the two would read scratch_
    // before it is constructed.
    velmora::testing::ScratchDir scratch_{"velmora-feedback"};
    const fs::path dir_ = scratch_.path();
    velmora::log::EventLogPtr log_;
    HttpPeer peer_;
};

TEST_F(Feedback, SignedReportWithHeadersInOrder) {
    peer_.answer(200, R"({"id":"R-77","queued":true})");
    // Three spaces and 250 two-byte letters against an expected 200 letters: the spaces go before
    // the limit is applied (otherwise 197 letters would remain), and the limit counts characters,
    // since 200 letters are 400 bytes.
    std::string contact(3, ' ');
    for (int i = 0; i < 250; ++i) contact += "ä";
    // Only the ends are trimmed, including the ideographic space U+3000; the double space and the
    // tab inside the message must survive.
    auto id = velmora::feedback::send_feedback(*log_, " \n Es  hängt\tbeim Start \u3000", contact, false);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(*id, "R-77");

    auto requests = peer_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.request_line, "POST /velmora/feedback HTTP/1.1");
    // The HTTP client adds headers of its own, so the order is compared on these four names alone.
    std::vector<std::string> ours;
    for (auto& [k, v] : r.headers) {
        if (k == "Content-Type" || k == "User-Agent" || k == "X-Velmora-Ts" || k == "X-Velmora-Sig") ours.push_back(k);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type", "User-Agent", "X-Velmora-Ts", "X-Velmora-Sig"}));
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("user-agent"), "Velmora/0.21.1");
    const std::string ts = r.header("x-velmora-ts");
    ASSERT_FALSE(ts.empty());
    EXPECT_EQ(ts.find_first_not_of("0123456789"), std::string::npos);
    // The signature covers the timestamp, a dot and the body exactly as received. Parsing and
    // dumping the body again could change its bytes and so the MAC.
    EXPECT_EQ(r.header("x-velmora-sig"), hmac_hex(ts + "." + r.body));

    // Members in their fixed order, compact.
    auto body = nlohmann::ordered_json::parse(r.body);
    // ordered_json keeps the members as they were sent; plain nlohmann::json would sort them by
    // key and hide a changed order.
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"reporter_id", "version", "message", "contact", "include_logs", "logs"}));
    // A pretty-printed body would have a space after each colon. The check works because no value
    // in this report contains a colon followed by a space.
    EXPECT_EQ(r.body.find(": "), std::string::npos);
    EXPECT_EQ(body["version"], "0.21.1");
    EXPECT_EQ(body["message"], "Es  hängt\tbeim Start");
    std::string expected_contact;
    for (int i = 0; i < 200; ++i) expected_contact += "ä";
    EXPECT_EQ(body["contact"], expected_contact);
    EXPECT_EQ(body["include_logs"], false);
    EXPECT_EQ(body["logs"], "");

    // The reporter id is kept in the log folder and reused.
    const std::string reporter = body["reporter_id"];
    // "u-" and twelve more characters.
    EXPECT_EQ(reporter.size(), 14u);
    EXPECT_TRUE(reporter.starts_with("u-"));
    EXPECT_EQ(read(dir_ / "logs" / "reporter_id"), reporter);
    // A second report through the same log must find the stored id instead of making a new one.
    ASSERT_TRUE(velmora::feedback::send_feedback(*log_, "again", "", true));
    auto second = nlohmann::json::parse(peer_.requests().at(1).body);
    EXPECT_EQ(second["reporter_id"], reporter);
    EXPECT_EQ(second["include_logs"], true);
}

// Rejected messages must fail before anything has an effect: no request goes out and no reporter
// id file appears.
TEST_F(Feedback, MessageChecksSendNothing) {
    auto empty = velmora::feedback::send_feedback(*log_, " \n\t ", "", false);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "Bitte beschreibe kurz, was passiert ist.");
    // 5001 two-byte letters are 10002 bytes and too long, while 10000 one-byte letters pass at the
    // end of this test. The message limit thus counts bytes, unlike the contact limit, which
    // counts characters.
    std::string long_text;
    for (int i = 0; i < 5001; ++i) long_text += "é";
    auto too_long = velmora::feedback::send_feedback(*log_, long_text, "", false);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message, "Der Text ist zu lang.");
    EXPECT_TRUE(peer_.requests().empty());
    EXPECT_FALSE(fs::exists(dir_ / "logs" / "reporter_id"));
    // Stays last, because this report is really sent and would break the two checks above.
    EXPECT_TRUE(velmora::feedback::send_feedback(*log_, std::string(10000, 'x'), "", false));
}

struct AnswerCase {
    int status;
    const char* body;
    const char* result;  // the id, or the failure text
    bool ok;
};

// Derives from Feedback, so each table row runs with a fresh peer, log and folder.
class FeedbackAnswers : public Feedback, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(FeedbackAnswers, ResultText) {
    peer_.answer(GetParam().status, GetParam().body);
    auto id = velmora::feedback::send_feedback(*log_, "Bericht", "", false);
    ASSERT_EQ(id.has_value(), GetParam().ok);
    // One comparison serves both outcomes: the id on success, the failure text otherwise.
    EXPECT_EQ(id ? *id : id.error().message, GetParam().result);
}

// Only 200 counts as success: 201 is refused even with a valid id in its body. With 200 the whole
// body must be JSON with a string id, so space around the object is fine, but a number as id or a
// stray "x" after the object is not.
INSTANTIATE_TEST_SUITE_P(Table, FeedbackAnswers,
                         ::testing::Values(AnswerCase{200, R"({"id":"A1"})", "A1", true},
                                           AnswerCase{200, R"( {"id":"A2","x":[1]} )", "A2", true},
                                           AnswerCase{201, R"({"id":"A3"})", kRefused, false},
                                           AnswerCase{204, "", kRefused, false},
                                           AnswerCase{400, R"({"id":"A4"})", kNotSent, false},
                                           AnswerCase{500, R"({"id":"A5"})", kNotSent, false},
                                           AnswerCase{200, R"({"id":42})", kBadAnswer, false},
                                           AnswerCase{200, R"({"ident":"x"})", kBadAnswer, false},
                                           AnswerCase{200, R"({"id":"A6"} x)", kBadAnswer, false},
                                           AnswerCase{200, "not json", kBadAnswer, false}));

// Plain http to another machine, a foreign scheme and text that is no URL all end in the same
// message as a failed connection.
TEST_F(Feedback, UnusableEndpoints) {
    for (const char* url : {"", "http://192.0.2.1/velmora/feedback", "ftp://127.0.0.1/x", "no url"}) {
        ::setenv("VELMORA_FEEDBACK_URL", url, 1);
        auto id = velmora::feedback::send_feedback(*log_, "Bericht", "", false);
        ASSERT_FALSE(id) << url;
        EXPECT_EQ(id.error().message, kNotSent) << url;
    }
    // Shows that an unusable setting does not fall back to the address set before it.
    EXPECT_TRUE(peer_.requests().empty());
    // A loopback port where nothing listens.
    ::setenv("VELMORA_FEEDBACK_URL", "http://127.0.0.1:1/velmora/feedback", 1);
    auto refused = velmora::feedback::send_feedback(*log_, "Bericht", "", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kNotSent);
}

// A report is never sent on to where the endpoint redirects: the answer counts as a
// refusal, and the redirect target (plain http elsewhere) gets no connection.
TEST_F(Feedback, ARedirectIsNotFollowed) {
    velmora::testing::SilentPeer elsewhere(INADDR_LOOPBACK + 1);  // 127.0.0.2
    // A peer without a port could not be reached at all, and the count of zero below would then
    // prove nothing.
    ASSERT_NE(elsewhere.port(), 0);
    velmora::testing::RedirectPeer redirect("http://127.0.0.2:" + std::to_string(elsewhere.port()) +
                                            "/velmora/feedback");
    ::setenv("VELMORA_FEEDBACK_URL", redirect.url("/velmora/feedback").c_str(), 1);
    auto id = velmora::feedback::send_feedback(*log_, "Bericht", "", false);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message, kRefused);
    // Counts connections, not requests, so even a connect without sent data would fail the test.
    EXPECT_EQ(elsewhere.accepted(), 0u);
}

// A report for a loopback endpoint over plain http goes direct whatever proxy the
// environment names: one on another loopback address sees nothing, one on another machine
// (a documentation address) is never used.
TEST_F(Feedback, PlainHttpToLoopbackNeverGoesThroughAProxy) {
    velmora::testing::AnsweringPeer proxy(INADDR_LOOPBACK + 1);  // 127.0.0.2
    ASSERT_NE(proxy.port(), 0);
    peer_.answer(200, R"({"id":"R-1","queued":true})");
    for (const std::string& address : {proxy.url(), std::string("http://192.0.2.1:9")}) {
        velmora::testing::ScopedEnv env(velmora::testing::proxy_env(address, "feedback.example.org"));
        auto id = velmora::feedback::send_feedback(*log_, "Bericht", "", false);
        ASSERT_TRUE(id) << address << ": " << id.error().message;
    }
    // One report per proxy address; both arrived at the peer itself.
    EXPECT_EQ(peer_.requests().size(), 2u);
    EXPECT_TRUE(proxy.request_lines().empty());
}

// A valid setting is returned unchanged. One with a byte that is not UTF-8 is dropped as a whole
// in favour of another https address.
TEST_F(Feedback, EndpointChoice) {
    ::setenv("VELMORA_FEEDBACK_URL", "https://example.test/x", 1);
    EXPECT_EQ(velmora::feedback::feedback_url(), "https://example.test/x");
    ::setenv("VELMORA_FEEDBACK_URL", "https://\xff/x", 1);
    EXPECT_TRUE(velmora::feedback::feedback_url().starts_with("https://"));
    EXPECT_TRUE(velmora::feedback::feedback_url().ends_with("/velmora/feedback"));
    EXPECT_EQ(velmora::feedback::feedback_url().find('\xff'), std::string::npos);
}

// A stored id is kept when it has the right form, with upper-case digits and a final newline
// allowed, and the file is then left untouched.
TEST_F(Feedback, StoredReporterIds) {
    const auto file = dir_ / "logs" / "reporter_id";
    write(file, "u-ABCDEF012345\n");
    EXPECT_EQ(velmora::feedback::load_reporter_id(*log_), "u-ABCDEF012345");
    EXPECT_EQ(read(file), "u-ABCDEF012345\n");
    // One character short, one too many, a wrong prefix and a byte outside ASCII. Each must be
    // replaced by a new id that is also written back.
    for (const char* bad : {"u-ABCDEF01234", "u-ABCDEF0123456", "x-ABCDEF012345", "u-ABCDEF01234\xff"}) {
        write(file, bad);
        auto id = velmora::feedback::load_reporter_id(*log_);
        EXPECT_NE(id, bad);
        EXPECT_EQ(id.size(), 14u);
        // The search starts at index 2 to skip "u-", which is not hex. New ids use lower-case
        // digits, though stored upper-case ones are accepted.
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << id;
        EXPECT_EQ(read(file), id);
    }
}

TEST_F(Feedback, SameBodySameSecondSameSignature) {
    // Fixed input pins the layout that is signed: timestamp, dot, body.
    EXPECT_EQ(velmora::feedback::report_signature("1700000000", "{}"), hmac_hex("1700000000.{}"));
}

}  // namespace
