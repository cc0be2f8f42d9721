// Who may talk to the loopback host: the run's token and the exact Host, nothing else.
#include "loopback_fixture.h"

using namespace velmora::testing;

class LoopbackAuth : public LoopbackTest {};

TEST_F(LoopbackAuth, PrintsOneAddressLineWithAFreshToken) {
    EXPECT_EQ(app().token().size(), 64u);
    EXPECT_EQ(app().token().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(app().url(), "http://127.0.0.1:" + std::to_string(app().port()) + "/?token=" + app().token());
    auto other = VelmoraProcess::start(VelmoraProcess::built("velmora_framework_testapp"));
    ASSERT_TRUE(other) << VelmoraProcess::last_error();
    EXPECT_NE(other->token(), app().token());
    EXPECT_NE(other->port(), app().port());
}

TEST_F(LoopbackAuth, RequestsWithoutTheTokenOrTheRightHostAreForbidden) {
    const std::string token = app().token();
    const std::string wrong = std::string(63, '0') + "1";
    const std::string host = "127.0.0.1:" + std::to_string(app().port());
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        Headers headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"page without token", "GET", "/", {}, 403},
        {"page with wrong token", "GET", "/?token=" + wrong, {}, 403},
        {"page with short token", "GET", "/?token=" + token.substr(0, 63), {}, 403},
        {"page with token", "GET", "/?token=" + token, {}, 200},
        {"asset with bearer", "GET", "/index.html", {{"Authorization", "Bearer " + token}}, 200},
        {"asset with cookie", "GET", "/index.html", {{"Cookie", "a=b; velmora_token=" + token}}, 200},
        {"wrong cookie", "GET", "/index.html", {{"Cookie", "velmora_token=" + wrong}}, 403},
        {"wrong bearer", "GET", "/index.html", {{"Authorization", "Bearer " + wrong}}, 403},
        {"basic instead of bearer", "GET", "/index.html", {{"Authorization", "Basic " + token}}, 403},
        {"host localhost", "GET", "/?token=" + token, {{"Host", "localhost:" + std::to_string(app().port())}}, 403},
        {"host without port", "GET", "/?token=" + token, {{"Host", "127.0.0.1"}}, 403},
        {"host other port", "GET", "/?token=" + token, {{"Host", "127.0.0.1:1"}}, 403},
        {"host of another site", "GET", "/?token=" + token, {{"Host", "evil.example"}}, 403},
        {"foreign origin", "POST", "/ipc/echo?token=" + token, {{"Origin", "http://evil.example"}}, 403},
        {"own origin", "POST", "/ipc/echo?token=" + token, {{"Origin", "http://" + host}}, 200},
        {"call without token", "POST", "/ipc/echo", {}, 403},
        {"call with token in query", "POST", "/ipc/echo?token=" + token, {}, 200},
        {"socket without token",
         "GET",
         "/ipc/channels",
         {{"Upgrade", "websocket"},
          {"Connection", "Upgrade"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
         403},
        {"socket with token in query",
         "GET",
         "/ipc/channels?token=" + token,
         {{"Upgrade", "websocket"},
          {"Connection", "Upgrade"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
         101},
    };
    for (const auto& c : cases) {
        auto r = app().request(c.method, c.target, c.headers, c.method == "POST" ? "{}" : "", 10s);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status == 403) {
            EXPECT_EQ(r.body, "Forbidden") << c.name;
        }
    }
}

TEST_F(LoopbackAuth, APageRequestWithTheTokenSetsAnHttpOnlyCookie) {
    auto r = app().request("GET", "/?token=" + app().token());
    ASSERT_EQ(r.status, 200);
    ASSERT_TRUE(r.headers.count("set-cookie"));
    const auto& cookie = r.headers["set-cookie"];
    EXPECT_TRUE(cookie.starts_with("velmora_token=" + app().token() + ";")) << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    EXPECT_EQ(r.headers["referrer-policy"], "no-referrer");
    auto again = app().request("GET", "/index.html", {{"Authorization", "Bearer " + app().token()}});
    EXPECT_EQ(again.headers.count("set-cookie"), 0u) << "only a request with the token in the query sets it";
}
