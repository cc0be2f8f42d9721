// Command calls over the loopback host: routing, unknown names, framework operations, raw
// bodies and exactly one answer per call.
#include <future>
#include <set>

#include "loopback_fixture.h"

using namespace velmora::testing;

// Calls are sent to the running test program and judged by status and JSON value: 200 with the
// result, 400 with a plain error string. Most go through call(), which takes a command name and
// JSON arguments; request() is used where the body or headers must be exactly as written, and
// call_raw() for binary bodies. The program is shared by the suite, so several tests also show
// that it still serves after a refused call.
class LoopbackCalls : public LoopbackTest {};

TEST_F(LoopbackCalls, ResultsAndErrorsTravelAsJson) {
    auto ok = app().call("echo", {{"a", 1}, {"b", "zwei"}, {"c", {true, nullptr}}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.value, (nlohmann::json{{"a", 1}, {"b", "zwei"}, {"c", {true, nullptr}}}));
    // The handler's own error text arrives unchanged as a JSON string, not wrapped in an object.
    auto bad = app().call("fail", {{"message", "Die Verbindung besteht nicht mehr."}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.value, "Die Verbindung besteht nicht mehr.");
    // Sent through request() because call() takes a JSON value and could not produce a broken
    // body.
    auto invalid = app().request("POST", "/ipc/echo", {{"Authorization", "Bearer " + app().token()}}, "{oops");
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(nlohmann::json::parse(invalid.body), "the call's body is not valid JSON");
    EXPECT_EQ(app().call("state").value, "registered") << "state registered by the set-up hook";
}

TEST_F(LoopbackCalls, DeeplyNestedBodiesAreRefusedAndTheHostKeepsServing) {
    // Nested deep enough to overflow the stack when the value is copied or printed.
    std::string body = "{\"a\":" + std::string(500'000, '[') + std::string(500'000, ']') + "}";
    auto deep = app().request("POST", "/ipc/echo", {{"Authorization", "Bearer " + app().token()}}, body);
    EXPECT_EQ(deep.status, 400);
    EXPECT_EQ(nlohmann::json::parse(deep.body), "the call's body is not valid JSON");
    // A stack overflow would have ended the process, so this ordinary nested call shows that it
    // survived.
    EXPECT_EQ(app().call("echo", {{"a", {{{1}}}}}).status, 200);
}

TEST_F(LoopbackCalls, UnknownNamesAreRejectedWithTheNameAsSent) {
    // Matching is exact: another case, a prefix and a trailing space all miss. The names with a
    // bar, a space or non-ASCII letters also have to survive the encoding in the request path to
    // come back unchanged.
    for (const std::string name : {"ECHO", "ech", "echo ", "nope", "store_load2", "a|b", "plugin", "ünïcode"}) {
        auto r = app().call(name);
        EXPECT_EQ(r.status, 400) << name;
        EXPECT_EQ(r.value, "Command " + name + " not found") << name;
    }
}

TEST_F(LoopbackCalls, EveryCallIsAnsweredExactlyOnce) {
    // A handler that drops its reply still answers (once); one that throws too.
    auto dropped = app().call("drop");
    EXPECT_EQ(dropped.status, 400);
    EXPECT_EQ(dropped.value, "Der Befehl wurde ohne Antwort beendet.");
    auto thrown = app().call("throws");
    EXPECT_EQ(thrown.status, 400);
    EXPECT_EQ(thrown.value, "internal error: boom");

    // Many calls in flight at once, answered in any order, each with its own answer.
    std::vector<std::future<CallResult>> calls;
    // The delays are not in order of i: call 7 waits 49 ms, call 8 only 56 % 50 = 6 ms, so later
    // calls can finish before earlier ones.
    for (int i = 0; i < 64; ++i) {
        // The explicit launch policy gives each call its own thread; a deferred one would run only
        // at get(), one after another.
        calls.push_back(std::async(std::launch::async, [i] {
            return app().call("delay", {{"ms", (i * 7) % 50}, {"id", i}});
        }));
    }
    std::set<int> seen;
    for (int i = 0; i < 64; ++i) {
        auto r = calls[i].get();
        ASSERT_EQ(r.status, 200) << i;
        // The handler returns the id it was given, so an answer delivered to the wrong caller
        // shows up here.
        EXPECT_EQ(r.value, i);
        seen.insert(r.value.get<int>());
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST_F(LoopbackCalls, RawBodiesArriveWithTheirHeaders) {
    std::string bytes(10, '\x07');
    auto r = app().call_raw("raw", bytes, {{"model", "tiny"}, {"lang", "de"}});
    ASSERT_EQ(r.status, 200) << r.value;
    EXPECT_EQ(r.value["size"], 10);
    EXPECT_EQ(r.value["model"], "tiny");
    EXPECT_EQ(r.value["lang"], "de");
    EXPECT_EQ(r.value["first"], 7);
    // The same command refuses arguments sent as JSON, since it expects a binary body.
    auto json = app().call("raw", {{"samples", {1, 2}}});
    EXPECT_EQ(json.value, "Die Aufnahme kam nicht an.");

    // A 64 MiB body reaches the handler; one beyond the transport's bound is refused.
    std::string big(64u * 1024 * 1024 + 1, '\0');
    // One byte above 64 MiB still passes; the long timeout leaves room for the transfer.
    auto large = app().call_raw("raw", big, {}, 120s);
    ASSERT_EQ(large.status, 200);
    EXPECT_EQ(large.value["size"], big.size());
    // Only the header announces 65 MiB and the body is empty, so the refusal must rest on the
    // announced length. Together with the call above this places the bound between 64 MiB + 1 byte
    // and 65 MiB.
    auto too_large = app().request("POST", "/ipc/raw",
                                   {{"Authorization", "Bearer " + app().token()},
                                    {"Content-Type", "application/octet-stream"},
                                    {"Content-Length", std::to_string(65u * 1024 * 1024)}},
                                   "", 20s);
    EXPECT_EQ(too_large.status, 413);
}

TEST_F(LoopbackCalls, FrameworkOperations) {
    struct Case {
        const char* name;
        nlohmann::json args;
        int status;
        nlohmann::json value;  // null: not compared
    };
    // Without HOME in the test's environment the expected value becomes null and that row checks
    // the status only.
    const char* home = std::getenv("HOME");
    // Permission is decided before availability: minimize is granted and fails for want of a
    // window, while set_title is refused outright. A name without a bar has an empty operation,
    // which is why the message reads "nothing." with a trailing dot.
    const std::vector<Case> cases = {
        {"plugin:app|version", {}, 200, "0.21.1"},
        {"plugin:app|name", {}, 200, "Velmora"},
        {"plugin:path|join", {{"paths", {"/home/u", ".ssh", "id_ed25519"}}}, 200, "/home/u/.ssh/id_ed25519"},
        {"plugin:path|resolve_directory", {{"directory", "home"}}, 200, home ? nlohmann::json(home) : nlohmann::json()},
        {"plugin:event|unlisten", {}, 200, nullptr},
        {"plugin:window|minimize",
         {{"label", "main"}},
         400,
         "window.minimize is not available: this host has no window"},
        {"plugin:clipboard|read_text", {}, 400, "clipboard.read_text is not available: this host has no window"},
        {"plugin:window|set_title", {{"title", "x"}}, 400, "window.set_title not allowed on window \"main\""},
        {"plugin:clipboard|clear", {}, 400, "clipboard.clear not allowed on window \"main\""},
        {"plugin:nothing", {}, 400, "nothing. not allowed on window \"main\""},
        {"plugin:tray|new", {}, 400, "tray.new is not available in this build"},
    };
    for (const auto& c : cases) {
        auto r = app().call(c.name, c.args);
        EXPECT_EQ(r.status, c.status) << c.name << " " << r.value;
        if (!c.value.is_null()) {
            EXPECT_EQ(r.value, c.value) << c.name;
        }
    }
}
