// The dispatcher inside the built program, driven over its loopback host: unknown names,
// decoding texts, the dictation body limit, the store, feedback, and a shell on a real sshd.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "http_peer.h"
#include "scratch_dir.h"
#include "sshd_login.h"
#include "velmora_process.h"

namespace {

using namespace velmora::testing;
using nlohmann::json;

// Variables in `env` are handed to the program through its options. A failed start is only
// recorded here, because a fatal gtest assertion cannot be used in a function that returns a
// value; the result is then null, so each test asserts on it before calling anything.
std::unique_ptr<VelmoraProcess> start_program(std::map<std::string, std::string> env = {}) {
    VelmoraProcess::Options options;
    options.env = std::move(env);
    auto app = VelmoraProcess::start(std::move(options));
    EXPECT_TRUE(app) << VelmoraProcess::last_error();
    return app;
}

TEST(Served, NamesAndDecoding) {
    auto app = start_program();
    ASSERT_TRUE(app);
    // Near misses of command names: other letter case, the last letter missing, one character too
    // many. A lookup that ignored case or accepted a prefix would let one of them through.
    for (std::string name : {"STORE_LOAD", "Store_load", "store_loa", "ssh_ac", "known_host_remove1"}) {
        auto r = app->call(name);
        EXPECT_EQ(r.status, 400) << name;
        EXPECT_EQ(r.value, "Command " + name + " not found");
    }

    // No connection exists yet, so getting the decoding text rather than "Die Verbindung besteht
    // nicht mehr." shows that arguments are decoded before the id is looked up.
    auto fraction = app->call("ssh_resize", {{"id", 1}, {"cols", 1.5}, {"rows", 24}});
    EXPECT_EQ(fraction.value,
              "invalid args `cols` for command `ssh_resize`: invalid type: floating point `1.5`, expected u32");
    // `tabKey` and `trust` are left out as well, but only `onData` is reported: the other two are
    // optional.
    auto no_channel = app->call(
        "ssh_connect", {{"host", {{"name", "n"}, {"address", "a"}, {"port", 22}, {"user", "u"}, {"key_path", ""}}},
                        {"remember", false},
                        {"cols", 80},
                        {"rows", 24}});
    EXPECT_EQ(no_channel.value,
              "invalid args `onData` for command `ssh_connect`: command ssh_connect missing required key onData");

    auto store = app->call("store_load");
    ASSERT_TRUE(store.ok) << store.value;
    EXPECT_EQ(store.value["settings"]["font_size"], 14);
    auto up = app->call("download_target", {{"dir", app->data_dir().string()}, {"name", ".."}});
    EXPECT_EQ(up.value, "„..“ ist kein gültiger Dateiname.");
    // A device name on Windows is an ordinary file name here. The answer pairs the joined path
    // with a flag, false for this name and true for `logs` below, which the running program
    // already has in its data folder.
    auto con = app->call("download_target", {{"dir", app->data_dir().string()}, {"name", "CON.txt"}});
    EXPECT_EQ(con.value, json::array({(app->data_dir() / "CON.txt").string(), false}));
    auto here = app->call("download_target", {{"dir", app->data_dir().string()}, {"name", "logs"}});
    EXPECT_EQ(here.value, json::array({(app->data_dir() / "logs").string(), true}));
}

TEST(Served, DictationBodyLimit) {
    auto app = start_program();
    ASSERT_TRUE(app);
    // Bodies within the limit reach the model checks (a fresh data folder has no model).
    auto small = app->call_raw("voice_transcribe", std::string(10, '\0'), {{"model", "base"}});
    EXPECT_EQ(small.value, "Das gewählte Sprachmodell ist nicht installiert.");
    // 67108864 is 64 * 1024 * 1024 bytes, and a body of exactly that size is still accepted.
    // Without a model header the answer is about an unknown model, which shows that the size check
    // was passed.
    auto at_limit = app->call_raw("voice_transcribe", std::string(67108864, '\0'));
    EXPECT_EQ(at_limit.value, "Dieses Sprachmodell gibt es nicht.");
    // One byte more is refused with a different text, so the two answers together pin the limit to
    // the exact byte.
    auto over = app->call_raw("voice_transcribe", std::string(67108865, '\0'));
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(over.value, "Die Aufnahme kam nicht an.");
}

TEST(Served, FeedbackReachesTheEndpoint) {
    velmora::test::HttpPeer peer;
    // The answer is set before the program starts; its `id` is what the call must hand back to the
    // page.
    peer.answer(200, R"({"id":"S-9"})");
    auto app = start_program({{"VELMORA_FEEDBACK_URL", peer.url()}});
    ASSERT_TRUE(app);
    auto r = app->call("feedback_send", {{"message", "Hallo"}, {"contact", ""}, {"includeLogs", true}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, "S-9");
    // With `includeLogs` true the report carries the program's own log, recognised by its start
    // entry.
    auto body = json::parse(peer.requests().at(0).body);
    EXPECT_NE(body["logs"].get<std::string>().find("app_start"), std::string::npos);
}

TEST(Served, ShellOnARealServer) {
    auto sshd = SshdServer::start();
    ASSERT_TRUE(sshd) << SshdServer::last_error();
    const auto key = sshd->make_client_key("id_served", "");
    const auto ssh_dir = client_ssh_dir(*sshd);
    auto app = start_program({{"VELMORA_SSH_DIR", ssh_dir.string()}});
    ASSERT_TRUE(app);
    // The channel socket is opened before connecting and under the same page name, since the
    // shell's output arrives on it as messages of channel 1.
    auto channels = app->open_channels("page1");
    ASSERT_TRUE(channels);
    json host = fixture_host(*sshd, key);
    json args = {{"host", host}, {"remember", false}, {"cols", 100},
                 {"rows", 30},   {"tabKey", 1},       {"onData", "__channel__:1"}};
    // Without `trust`, a first contact fails with an object instead of a plain text. The object
    // check has to be fatal, because indexing a JSON string by key throws.
    auto unknown = app->call("ssh_connect", args, "page1");
    ASSERT_FALSE(unknown.ok);
    ASSERT_TRUE(unknown.value.is_object()) << unknown.value;
    EXPECT_EQ(unknown.value["kind"], "unknown_host");
    EXPECT_EQ(unknown.value["fingerprint"], sshd->host_fingerprint());

    // Repeating the same call with the reported fingerprint is how the page accepts the host.
    args["trust"] = sshd->host_fingerprint();
    auto connected = app->call("ssh_connect", args, "page1");
    ASSERT_TRUE(connected.ok) << connected.value;
    const auto id = connected.value.get<std::uint32_t>();
    // The terminal may echo the typed line, but that contains `$((6*7))` and not 42. Finding
    // "velmora-42" therefore proves that the remote shell evaluated it.
    ASSERT_TRUE(app->call("ssh_write", {{"id", id}, {"data", "echo velmora-$((6*7))\n"}}, "page1").ok);
    std::string output;
    // Output is collected across messages because the text may be split between two of them. Each
    // wait is limited to 30 seconds, and messages that are not binary are skipped.
    while (output.find("velmora-42") == std::string::npos) {
        auto m = channels->next(std::chrono::seconds(30));
        ASSERT_TRUE(m) << output;
        if (m->binary) output += m->bytes;
    }
    // The accepted host key is stored although `remember` was false.
    auto list = app->call("known_hosts_list");
    ASSERT_TRUE(list.ok);
    EXPECT_EQ(list.value.size(), 1u);
    auto ping = app->call("ssh_ping", {{"id", id}}, "page1");
    EXPECT_TRUE(ping.ok) << ping.value;
    EXPECT_TRUE(app->call("ssh_ack", {{"id", id}, {"bytes", output.size()}}).ok);
    // Success is a null value; from then on the same id is refused, as the write below shows.
    EXPECT_EQ(app->call("ssh_disconnect", {{"id", id}}, "page1").value, nullptr);
    auto gone = app->call("ssh_write", {{"id", id}, {"data", "x"}}, "page1");
    EXPECT_EQ(gone.value, "Die Verbindung besteht nicht mehr.");
}

// The keys of the object in a raw answer body, in the order they were written.
std::vector<std::string> written_keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    // This works only on `ordered_json`: plain `json` sorts its keys, so the written order would
    // already be lost.
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Sends the request by hand because `call` yields plain `json`, which has lost the key order. A
// wrong status is recorded but does not stop the test, and a body that is not JSON gives a
// discarded value instead of an exception.
nlohmann::ordered_json raw_answer(const VelmoraProcess& app, const std::string& command, const json& args, int status,
                                  const std::string& page = {}) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + app.token()},
                                                                {"Content-Type", "application/json"}};
    if (!page.empty()) headers.emplace_back("X-Velmora-Page", page);
    auto r = app.request("POST", "/ipc/" + command, headers, args.dump());
    EXPECT_EQ(r.status, status) << command << ": " << r.body;
    return nlohmann::ordered_json::parse(r.body, nullptr, false);
}

// Records of a fixed shape reach the page with their keys in the order their fields are
// declared; values assembled as generic JSON (a connection error) in byte order.
TEST(Served, AnswersKeepTheKeyOrderTheyWereBuiltWith) {
    auto sshd = SshdServer::start();
    ASSERT_TRUE(sshd) << SshdServer::last_error();
    const auto key = sshd->make_client_key("id_order", "");
    const auto ssh_dir = client_ssh_dir(*sshd);
    auto app = start_program({{"VELMORA_SSH_DIR", ssh_dir.string()}});
    ASSERT_TRUE(app);

    auto store = raw_answer(*app, "store_load", json::object(), 200);
    // Sorted by bytes this would be hosts, settings, version, so the check tells the two orders
    // apart.
    EXPECT_EQ(written_keys(store), (std::vector<std::string>{"version", "hosts", "settings"}));
    EXPECT_EQ(written_keys(store["settings"]), (std::vector<std::string>{"scrollback", "font_size", "paste_dir",
                                                                         "voice_model", "voice_lang", "language"}));
    auto models = raw_answer(*app, "voice_models", json::object(), 200);
    ASSERT_FALSE(models.empty());
    EXPECT_EQ(written_keys(models[0]),
              (std::vector<std::string>{"id", "name", "note", "bytes", "installed", "loaded", "downloading"}));

    auto channels = app->open_channels("page1");
    ASSERT_TRUE(channels);
    json host = fixture_host(*sshd, key);
    json args = {{"host", host}, {"remember", false}, {"cols", 80}, {"rows", 24}, {"onData", "__channel__:1"}};
    auto unknown = raw_answer(*app, "ssh_connect", args, 400, "page1");
    // Here `fingerprint` precedes `kind`, while the known host record below has them the other way
    // round.
    EXPECT_EQ(written_keys(unknown), (std::vector<std::string>{"fingerprint", "kind"}));
    args["trust"] = sshd->host_fingerprint();
    auto connected = app->call("ssh_connect", args, "page1");
    ASSERT_TRUE(connected.ok) << connected.value;
    // Needs the successful connection above: it is what puts the one entry into the list.
    auto known = raw_answer(*app, "known_hosts_list", json::object(), 200);
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(written_keys(known[0]), (std::vector<std::string>{"address", "port", "kind", "fingerprint"}));
    auto keys = raw_answer(*app, "keys_list", {{"hosts", json::array({host})}}, 200);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(written_keys(keys[0]),
              (std::vector<std::string>{"path", "name", "kind", "fingerprint", "encrypted", "hosts"}));
    EXPECT_EQ(app->call("ssh_disconnect", {{"id", connected.value}}, "page1").value, nullptr);
}

// A program that the desktop starts for a link (a browser that lives on) must not hold the
// host's listening socket or the caller's connection: it would keep the port open after we
// end, and connections to it would never be answered.
TEST(Served, AProgramStartedForALinkHoldsNoSocketOfOurs) {
    ScratchDir scratch("velmora-fake-desktop");
    const auto bin = scratch.path() / "bin";
    const auto out = scratch.path() / "fds";
    std::filesystem::create_directories(bin);
    {
        // Writes "<fd> <link target>" for every descriptor it holds.
        std::ofstream script(bin / "xdg-open");
        // The listing is written to a ".part" file and then renamed, so once `out` exists it is
        // complete. A socket descriptor shows up in it as a link target starting with "socket:".
        script << "#!/bin/sh\nfor f in /proc/$$/fd/*; do printf '%s %s\\n' \"${f##*/}\" "
                  "\"$(readlink \"$f\")\"; done > '"
               << out.string() << ".part'\nmv '" << out.string() << ".part' '" << out.string() << "'\n";
    }
    ::chmod((bin / "xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");
    auto app = start_program({{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
    ASSERT_TRUE(app);
    auto channels = app->open_channels("page1");
    ASSERT_TRUE(channels);

    auto r = app->call("open_link", {{"url", "https://example.org/"}}, "page1");
    ASSERT_TRUE(r.ok) << r.value;
    // The call can return before the script has finished, so the test polls for up to 1000 * 10
    // ms, about ten seconds.
    for (int i = 0; i < 1000 && !std::filesystem::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string listing = read_file(out);
    // An empty listing would also contain no "socket:", so without this check the test would pass
    // when the script had not run.
    ASSERT_FALSE(listing.empty()) << "the stand-in xdg-open never ran";
    EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
}

}  // namespace
