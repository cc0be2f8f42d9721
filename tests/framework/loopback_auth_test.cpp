// Who may talk to the loopback host: the exact Host, and for everything but the page's static
// assets the run's token, never a cookie.
#include "loopback_fixture.h"

using namespace velmora::testing;

// Requests go over real HTTP to a program the base fixture starts once for the suite, so its token
// and port stay the same across these tests. One table varies where the token is carried and which
// Host or Origin is named, and checks the status of each combination. A second one walks through
// the different kinds of answer, from page to socket upgrade, and checks that none sets a cookie
// or repeats the token. Since the program is shared, a test that stopped it would break the ones
// after it.
class LoopbackAuth : public LoopbackTest {};

TEST_F(LoopbackAuth, PrintsOneAddressLineWithAFreshToken) {
    // 64 lower-case hex digits, which amounts to 32 bytes.
    EXPECT_EQ(app().token().size(), 64u);
    EXPECT_EQ(app().token().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(app().url(), "http://127.0.0.1:" + std::to_string(app().port()) + "/?token=" + app().token());
    // The second program runs beside the first, so the two cannot hold the same port, and a token
    // fixed at build time would show up as equal.
    auto other = VelmoraProcess::start(VelmoraProcess::built("velmora_framework_testapp"));
    ASSERT_TRUE(other) << VelmoraProcess::last_error();
    EXPECT_NE(other->token(), app().token());
    EXPECT_NE(other->port(), app().port());
}

TEST_F(LoopbackAuth, RequestsWithoutTheTokenOrTheRightHostAreForbidden) {
    const std::string token = app().token();
    // As long as a real token, so it must be refused for its content; the row with 63 characters
    // covers the length.
    const std::string wrong = std::string(63, '0') + "1";
    // The exact authority the host expects, port included; the row with the page's own origin is
    // built from it.
    const std::string host = "127.0.0.1:" + std::to_string(app().port());
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        Headers headers;
        int status;
    };
    // Static assets need no token, yet the Host and Origin checks still apply to them. A missing
    // file gives 403 rather than 404, so a caller without the token cannot tell it from a
    // protected document. Rows with their own Host count only if it replaces the client's usual
    // one, because a head with two Host lines is malformed.
    const std::vector<Case> cases = {
        {"page without token", "GET", "/", {}, 403},
        {"page with wrong token", "GET", "/?token=" + wrong, {}, 403},
        {"page with short token", "GET", "/?token=" + token.substr(0, 63), {}, 403},
        {"page with token", "GET", "/?token=" + token, {}, 200},
        {"document by name without token", "GET", "/index.html", {}, 403},
        {"document with bearer", "GET", "/index.html", {{"Authorization", "Bearer " + token}}, 200},
        {"document with the token only as a cookie",
         "GET",
         "/index.html",
         {{"Cookie", "a=b; velmora_token=" + token}},
         403},
        {"wrong bearer", "GET", "/index.html", {{"Authorization", "Bearer " + wrong}}, 403},
        {"basic instead of bearer", "GET", "/index.html", {{"Authorization", "Basic " + token}}, 403},
        {"script without token", "GET", "/app.js", {}, 200},
        {"style without token", "GET", "/vendor/xterm/xterm.css", {}, 200},
        {"bridge without token", "GET", "/__velmora__/bridge.js", {}, 200},
        {"missing file without token", "GET", "/missing.js", {}, 403},
        {"script for another host", "GET", "/app.js", {{"Host", "evil.example"}}, 403},
        {"script for a foreign origin", "GET", "/app.js", {{"Origin", "http://evil.example"}}, 403},
        {"host localhost", "GET", "/?token=" + token, {{"Host", "localhost:" + std::to_string(app().port())}}, 403},
        {"host without port", "GET", "/?token=" + token, {{"Host", "127.0.0.1"}}, 403},
        {"host other port", "GET", "/?token=" + token, {{"Host", "127.0.0.1:1"}}, 403},
        {"host of another site", "GET", "/?token=" + token, {{"Host", "evil.example"}}, 403},
        {"foreign origin", "POST", "/ipc/echo?token=" + token, {{"Origin", "http://evil.example"}}, 403},
        {"own origin", "POST", "/ipc/echo?token=" + token, {{"Origin", "http://" + host}}, 200},
        {"call without token", "POST", "/ipc/echo", {}, 403},
        {"call with token in query", "POST", "/ipc/echo?token=" + token, {}, 200},
        {"call with bearer", "POST", "/ipc/echo", {{"Authorization", "Bearer " + token}}, 200},
        {"call with the token only as a cookie", "POST", "/ipc/echo", {{"Cookie", "velmora_token=" + token}}, 403},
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
        {"socket with the token only as a cookie",
         "GET",
         "/ipc/channels",
         {{"Cookie", "velmora_token=" + token},
          {"Upgrade", "websocket"},
          {"Connection", "Upgrade"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
         403},
    };
    for (const auto& c : cases) {
        // POST rows send an empty JSON object as the call's arguments; the others send no body.
        auto r = app().request(c.method, c.target, c.headers, c.method == "POST" ? "{}" : "", 10s);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status == 403) {
            // The text is the same for every refusal, so it does not reveal which check failed.
            EXPECT_EQ(r.body, "Forbidden") << c.name;
        }
    }
}

// A cookie is not bound to a port: once set, a browser would hand the token to any other
// program listening on 127.0.0.1. No answer of any kind sets one.
TEST_F(LoopbackAuth, NoAnswerSetsACookie) {
    const std::string token = app().token();
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // A complete upgrade request, so that the row using it reaches the 101 answer and its headers
    // can be inspected too.
    const Headers socket = {{"Upgrade", "websocket"},
                            {"Connection", "Upgrade"},
                            {"Sec-WebSocket-Version", "13"},
                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        Headers headers;
        int status;
    };
    // Successes, a refusal, a call and an upgrade are all included, because each could be given
    // its headers on a different path.
    const std::vector<Case> cases = {
        {"page with the token in the query", "GET", "/?token=" + token, {}, 200},
        {"document with bearer", "GET", "/index.html", {{"Authorization", "Bearer " + token}}, 200},
        {"script", "GET", "/app.js", {}, 200},
        {"refused page", "GET", "/", {}, 403},
        {"call", "POST", "/ipc/echo?token=" + token, {}, 200},
        {"socket", "GET", "/ipc/channels?token=" + token, socket, 101},
    };
    for (const auto& c : cases) {
        auto r = app().request(c.method, c.target, c.headers, c.method == "POST" ? "{}" : "", 10s);
        EXPECT_EQ(r.status, c.status) << c.name;
        // This lookup works only with header names stored in lower case; the referrer-policy check
        // below depends on the same.
        EXPECT_EQ(r.headers.count("set-cookie"), 0u) << c.name;
        EXPECT_EQ(r.body.find(token), std::string::npos) << c.name << ": the token never comes back in a body";
    }
    auto page = app().request("GET", "/?token=" + token);
    // The page's address carries the token in its query. With this policy the browser sends no
    // Referer, so the address does not travel along with requests the page makes.
    EXPECT_EQ(page.headers["referrer-policy"], "no-referrer");
}
