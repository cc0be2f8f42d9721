// The page as the loopback host serves it: policy header, bridge ahead of the page's scripts,
// page files.
#include "loopback_fixture.h"

using namespace velmora::testing;

// Requests the page, its bridge script and page files from a running host and checks status,
// headers and body. The LoopbackPage tests go through the fixture's app() and present its token,
// in the query for the page and in an Authorization header for the rest. The LoopbackStart tests
// launch the test app themselves with an environment that must make the start fail, then look for
// the reason in last_error().
class LoopbackPage : public LoopbackTest {};

TEST_F(LoopbackPage, ThePageCarriesThePolicyAndTheBridgeComesFirst) {
    auto r = app().request("GET", "/?token=" + app().token());
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
    const std::string origin = "127.0.0.1:" + std::to_string(app().port());
    const std::string& csp = r.headers["content-security-policy"];
    EXPECT_TRUE(csp.starts_with("default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src ")) << csp;
    // Cut the policy down to this one directive, so that an origin listed under another directive
    // cannot satisfy the two checks below.
    auto connect = csp.substr(csp.find("connect-src"));
    connect = connect.substr(0, connect.find(';'));
    EXPECT_NE(connect.find("http://" + origin), std::string::npos) << csp;
    EXPECT_NE(connect.find("ws://" + origin), std::string::npos) << csp;
    EXPECT_NE(csp.find("script-src 'self' 'sha256-"), std::string::npos) << csp;
    // Nothing is ever added to style-src: a hash there would switch 'unsafe-inline' off.
    auto style = csp.substr(csp.find("style-src"));
    EXPECT_EQ(style.substr(0, style.find(';')), "style-src 'self' 'unsafe-inline'");

    auto bridge = r.body.find("<script src=\"/__velmora__/bridge.js\"></script>");
    ASSERT_NE(bridge, std::string::npos);
    // The bridge tag itself begins with this text, so equal positions mean that no other script
    // tag stands before it.
    auto first_script = r.body.find("<script");
    EXPECT_EQ(first_script, bridge) << "the bridge runs before any script of the page";

    auto js = app().request("GET", "/__velmora__/bridge.js", {{"Authorization", "Bearer " + app().token()}});
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.headers["content-type"], "text/javascript; charset=utf-8");
    EXPECT_NE(js.body.find("__VELMORA__"), std::string::npos);
}

TEST_F(LoopbackPage, FilesAndMissingFiles) {
    auto auth = std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + app().token()}};
    auto css = app().request("GET", "/vendor/xterm/xterm.css", auth);
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.headers["content-type"], "text/css; charset=utf-8");
    EXPECT_NE(css.body.find(".xterm"), std::string::npos);
    // These requests carry the token, so the answers turn on path and method: 404 for a path that
    // names no page file, 405 for a method the path does not take.
    EXPECT_EQ(app().request("GET", "/missing.js", auth).status, 404);
    EXPECT_EQ(app().request("GET", "/../../etc/passwd", auth).status, 404);
    EXPECT_EQ(app().request("DELETE", "/index.html", auth).status, 405);
    EXPECT_EQ(app().request("GET", "/ipc/echo", auth).status, 405);
}

TEST(LoopbackStart, AFailingSetUpHookEndsTheProgram) {
    VelmoraProcess::Options options;
    options.binary = VelmoraProcess::built("velmora_framework_testapp");
    // The test app's hook only asks whether this variable exists, so its value does not matter.
    options.env["TESTAPP_FAIL_SETUP"] = "1";
    options.start_timeout = 10s;
    auto app = VelmoraProcess::start(options);
    EXPECT_FALSE(app) << "no address line when the set-up hook fails";
    EXPECT_NE(VelmoraProcess::last_error().find("exit status 1"), std::string::npos) << VelmoraProcess::last_error();
    EXPECT_NE(VelmoraProcess::last_error().find("Failed to setup app: set-up refused"), std::string::npos)
        << VelmoraProcess::last_error();
}

TEST(LoopbackStart, OnlyTheLoopbackAddressIsServed) {
    VelmoraProcess::Options options;
    options.binary = VelmoraProcess::built("velmora_framework_testapp");
    options.env["VELMORA_SERVE"] = "0.0.0.0:0";
    options.start_timeout = 10s;
    EXPECT_FALSE(VelmoraProcess::start(options));
    EXPECT_NE(VelmoraProcess::last_error().find("VELMORA_SERVE must be 127.0.0.1:PORT"), std::string::npos)
        << VelmoraProcess::last_error();
}
