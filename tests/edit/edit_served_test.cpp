// A whole remote-edit session through the built program (loopback host) against a real
// sshd, with a stand-in plain-text editor: a .desktop handler for text/plain in the test's
// own XDG folders that records the arguments it was started with.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "scratch_dir.h"
#include "sshd_login.h"
#include "tcp_proxy.h"
#include "velmora_process.h"

namespace {

using namespace velmora::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

std::string hash_folder(const std::string& remote) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(remote.data()), remote.size(), d);
    char out[17];
    for (int i = 0; i < 8; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The plain-text handler a test sets up in its private XDG folders: the Exec line (with
// "{editor}" standing for the stand-in editor), whether it runs in a terminal, and the PATH
// the program gets (none: the test's own; "{terminal}" is a folder holding only a stand-in
// terminal emulator, "{empty}" an empty folder).
struct Handler {
    std::string exec = "{editor} %f";
    bool terminal = false;
    std::optional<std::string> path;
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class EditServed : public ::testing::Test {
protected:
    // `handler` empty: the desktop names no plain-text application at all.
    void start(std::optional<Handler> handler = Handler{}) {
        sshd = SshdServer::start();
        ASSERT_TRUE(sshd) << SshdServer::last_error();
        const auto key = sshd->make_client_key("id_edit", "");
        const auto ssh_dir = client_ssh_dir(*sshd);
        fs::permissions(scratch.path(), fs::perms(0755));
        root = fs::canonical(scratch.path());
        remote = root / "remote";
        fs::create_directory(remote);
        give_to_key_user(remote);
        marker = root / "ran";

        const auto data = root / "data", config = root / "config", empty = root / "empty", run = root / "run";
        for (const auto& d : {data / "applications", config, empty, run}) fs::create_directories(d);
        fs::permissions(run, fs::perms::owner_all);
        editor_log = root / "editor.log";
        editor_env = root / "editor.env";
        terminal_log = root / "terminal.log";
        editor = root / "velmora-test-editor";
        // The variable is written before the start is logged: a test that has seen the start
        // reads the variable without a race.
        write_text(editor, "#!/bin/sh\n[ -n \"$VELMORA_TEST_VAR\" ] && printf '%s\\n' \"$VELMORA_TEST_VAR\" >> '" +
                               editor_env.string() + "'\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + editor_log.string() +
                               "'\nexit 0\n");
        fs::permissions(editor, fs::perms(0755));
        // A terminal emulator of the kind GIO looks for: it records its arguments and runs
        // the command after "-e".
        terminal_bin = root / "terminal-bin";
        fs::create_directories(terminal_bin);
        write_text(terminal_bin / "xterm", "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + terminal_log.string() +
                                               "'\nprintf '\\n' >> '" + terminal_log.string() +
                                               "'\nshift\nexec \"$@\"\n");
        fs::permissions(terminal_bin / "xterm", fs::perms(0755));
        if (handler) {
            write_text(data / "applications" / "velmora-test-editor.desktop",
                       "[Desktop Entry]\nType=Application\nName=Test editor\nExec=" +
                           replace_all(handler->exec, "{editor}", editor.string()) +
                           "\nMimeType=text/plain;\nTerminal=" + (handler->terminal ? "true" : "false") + "\n");
            write_text(config / "mimeapps.list", "[Default Applications]\ntext/plain=velmora-test-editor.desktop\n");
        }
        edit_base = run;
        VelmoraProcess::Options options;
        options.env = {{"VELMORA_SSH_DIR", ssh_dir.string()},
                       {"XDG_DATA_HOME", data.string()},
                       {"XDG_CONFIG_HOME", config.string()},
                       {"XDG_DATA_DIRS", empty.string()},
                       {"XDG_CONFIG_DIRS", empty.string()},
                       {"XDG_RUNTIME_DIR", run.string()},
                       // No session bus: GIO's launch notice goes nowhere and starts none.
                       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (empty / "no-bus").string()}};
        options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
        if (handler && handler->path) {
            options.env["PATH"] = replace_all(replace_all(*handler->path, "{terminal}", terminal_bin.string()),
                                              "{empty}", empty.string());
        }
        if (adjust) adjust(options);
        app = VelmoraProcess::start(std::move(options));
        ASSERT_TRUE(app) << VelmoraProcess::last_error();
        channels = app->open_channels("page1");
        ASSERT_TRUE(channels);
        host = fixture_host(*sshd, key);
    }

    std::uint32_t connect(std::uint32_t tab, std::uint16_t port = 0) {
        json h = host;
        if (port) h["port"] = port;
        json args = {{"host", h},
                     {"remember", false},
                     {"cols", 80},
                     {"rows", 24},
                     {"tabKey", tab},
                     {"onData", "__channel__:100"},
                     {"trust", sshd->host_fingerprint()}};
        auto connected = app->call("ssh_connect", args, "page1");
        EXPECT_TRUE(connected.ok) << connected.value;
        return connected.ok ? connected.value.get<std::uint32_t>() : 0;
    }

    fs::path remote_file(const std::string& name, const std::string& content, fs::perms mode = fs::perms(0644)) {
        const auto p = remote / name;
        write_text(p, content);
        fs::permissions(p, mode);
        give_to_key_user(p);
        return p;
    }

    CallResult open(std::uint32_t id, std::uint32_t tab, const std::string& path, std::uint32_t events = 2) {
        return app->call("edit_open",
                         {{"id", id},
                          {"tabKey", tab},
                          {"remote", path},
                          {"transfer", next_transfer++},
                          {"onProgress", "__channel__:1"},
                          {"onEvent", "__channel__:" + std::to_string(events)}},
                         "page1");
    }

    // This run's edit folder: the one "velmora-edit-…" folder in edit_base (its name is
    // random); empty while there is none.
    fs::path edit_dir() const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(edit_base, ec))
            if (e.path().filename().string().starts_with("velmora-edit-")) return e.path();
        return {};
    }

    fs::path copy_of(std::uint32_t tab, const std::string& path) {
        return edit_dir() / ("tab-" + std::to_string(tab)) / hash_folder(path) / fs::path(path).filename();
    }

    // The edit events that arrive on channel `events` within `span` (other channels' messages
    // are dropped).
    std::vector<json> events_within(std::chrono::milliseconds span, std::uint32_t events = 2) {
        std::vector<json> out;
        const auto end = std::chrono::steady_clock::now() + span;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end -
                                                                                    std::chrono::steady_clock::now());
            if (left <= 0ms) break;
            auto m = channels->next(left);
            if (!m) break;
            if (m->channel == events) out.push_back(m->message);
        }
        return out;
    }

    // Events until one of kind `last` (or the guard passes).
    std::vector<json> events_until(const std::string& last, std::uint32_t events = 2) {
        std::vector<json> out;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            auto m = channels->next(1s);
            if (!m || m->channel != events) continue;
            out.push_back(m->message);
            if (m->message["kind"] == last) break;
        }
        return out;
    }

    static std::vector<std::string> lines_of(const fs::path& file) {
        std::vector<std::string> lines;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::vector<std::string> editor_starts() { return lines_of(editor_log); }

    // The editor starts in the background; wait for its record.
    std::vector<std::string> editor_starts_when(std::size_t count) {
        for (int i = 0; i < 200 && editor_starts().size() < count; ++i) std::this_thread::sleep_for(50ms);
        return editor_starts();
    }

    // Not named "velmora-edit-…": a program starting meanwhile clears such folders of the
    // temporary folder as stale remote-edit folders.
    ScratchDir scratch{"velmora-served-edit"};
    std::unique_ptr<SshdServer> sshd;
    std::unique_ptr<VelmoraProcess> app;
    std::unique_ptr<ChannelSocket> channels;
    json host;
    fs::path root, remote, marker, editor, editor_log, editor_env, terminal_log, terminal_bin;
    // Where the program makes its edit folder ($XDG_RUNTIME_DIR unless `adjust` says else),
    // and a change of the program's environment before it starts.
    fs::path edit_base;
    std::function<void(VelmoraProcess::Options&)> adjust;
    std::uint32_t next_transfer = 1;
};

json event(const std::string& kind, const std::string& name) { return {{"kind", kind}, {"name", name}}; }

TEST_F(EditServed, SaveUploadsThroughTheTabsCurrentConnection) {
    start();
    const auto id = connect(5);
    const auto server = remote_file("notes.txt", "one\n");
    auto opened = open(id, 5, server.string());
    ASSERT_TRUE(opened.ok) << opened.value;
    EXPECT_EQ(opened.value, nullptr);
    const auto copy = copy_of(5, server.string());
    EXPECT_EQ(read_file(copy), "one\n");
    EXPECT_EQ(mode_of(copy), 0600u);
    EXPECT_EQ(mode_of(edit_dir() / "tab-5"), 0700u);
    EXPECT_EQ(mode_of(copy.parent_path()), 0700u);
    EXPECT_EQ(editor_starts_when(1), (std::vector<std::string>{"1|" + copy.string()}));

    // A save: "uploading", then "saved", and the server has the new content.
    write_text(copy, "two\n");
    EXPECT_EQ(events_until("saved"), (std::vector<json>{event("uploading", "notes.txt"), event("saved", "notes.txt")}));
    EXPECT_EQ(read_file(server), "two\n");

    // A save that keeps the content sends nothing.
    fs::last_write_time(copy, fs::last_write_time(copy) + 2s);
    EXPECT_TRUE(events_within(1500ms).empty());

    // The connection goes: one "error" for the change, the copy keeps it.
    EXPECT_EQ(app->call("ssh_disconnect", {{"id", id}}, "page1").value, nullptr);
    write_text(copy, "three\n");
    auto while_gone = events_within(2500ms);
    EXPECT_EQ(while_gone,
              (std::vector<json>{
                  {{"kind", "error"}, {"name", "notes.txt"}, {"message", "Die Verbindung besteht nicht mehr."}}}));
    EXPECT_EQ(read_file(server), "two\n");
    EXPECT_EQ(read_file(copy), "three\n");

    // The tab connects again: the waiting change goes up by itself, then later saves too.
    const auto id2 = connect(5);
    ASSERT_NE(id2, id);
    EXPECT_EQ(events_until("saved"), (std::vector<json>{event("uploading", "notes.txt"), event("saved", "notes.txt")}));
    EXPECT_EQ(read_file(server), "three\n");
    write_text(copy, "four\n");
    EXPECT_EQ(events_until("saved"), (std::vector<json>{event("uploading", "notes.txt"), event("saved", "notes.txt")}));
    EXPECT_EQ(read_file(server), "four\n");

    // Closing the tab stops the watcher and removes the tab's copies.
    EXPECT_EQ(app->call("edit_close", {{"tabKey", 5}}).value, nullptr);
    EXPECT_FALSE(fs::exists(edit_dir() / "tab-5"));
    EXPECT_TRUE(events_within(1500ms).empty());
    EXPECT_EQ(read_file(server), "four\n");
}

// The connection is lost while a change is being uploaded: one "error", and after the tab
// has connected again the copy's content goes up without another save.
TEST_F(EditServed, AConnectionLostDuringAnUploadIsReportedOnceAndTheChangeFollowsTheReconnect) {
    start();
    auto proxy = TcpProxy::start(sshd->port());
    ASSERT_TRUE(proxy);
    const auto id = connect(7, proxy->port());
    const auto server = remote_file("live.txt", "a\n");
    ASSERT_TRUE(open(id, 7, server.string()).ok);
    const auto copy = copy_of(7, server.string());
    proxy->freeze();
    write_text(copy, "b\n");
    EXPECT_EQ(events_until("uploading"), (std::vector<json>{event("uploading", "live.txt")}));
    proxy->cut();
    auto failed = events_until("error");
    ASSERT_EQ(failed.size(), 1u) << json(failed);
    EXPECT_EQ(failed[0]["kind"], "error");
    EXPECT_EQ(failed[0]["name"], "live.txt");
    EXPECT_TRUE(events_within(2000ms).empty());  // one report for the change, however long it waits
    EXPECT_EQ(read_file(server), "a\n");
    EXPECT_EQ(read_file(copy), "b\n");

    // The tab connects again to the same server (the same address and port: the proxy,
    // relaying again).
    proxy->resume();
    ASSERT_NE(connect(7, proxy->port()), 0u);
    EXPECT_EQ(events_until("saved"), (std::vector<json>{event("uploading", "live.txt"), event("saved", "live.txt")}));
    EXPECT_EQ(read_file(server), "b\n");
}

// A change made while the tab has no connection and then undone needs no upload: after
// its one "error" nothing more happens, also once the tab is connected again.
TEST_F(EditServed, AChangeUndoneWhileDisconnectedIsNotUploaded) {
    start();
    const auto id = connect(8);
    const auto server = remote_file("undo.txt", "same\n");
    ASSERT_TRUE(open(id, 8, server.string()).ok);
    const auto copy = copy_of(8, server.string());
    EXPECT_EQ(app->call("ssh_disconnect", {{"id", id}}, "page1").value, nullptr);
    write_text(copy, "changed\n");
    EXPECT_EQ(events_until("error").size(), 1u);
    write_text(copy, "same\n");
    EXPECT_TRUE(events_within(1500ms).empty());
    ASSERT_NE(connect(8), 0u);
    EXPECT_TRUE(events_within(1500ms).empty());
    EXPECT_EQ(read_file(server), "same\n");
}

// An event reaches the page with its keys in their declared order, "message" after "name",
// not in the byte order of the keys, which would put "message" first.
TEST_F(EditServed, AnErrorEventKeepsItsKeyOrderOnTheWire) {
    start();
    const auto id = connect(6);
    const auto server = remote_file("order.txt", "one\n");
    ASSERT_TRUE(open(id, 6, server.string()).ok);
    EXPECT_EQ(app->call("ssh_disconnect", {{"id", id}}, "page1").value, nullptr);
    write_text(copy_of(6, server.string()), "two\n");
    std::string frame;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (frame.empty() && std::chrono::steady_clock::now() < end) {
        auto m = channels->next(1s);
        if (m && m->channel == 2) frame = m->text;
    }
    EXPECT_EQ(
        frame,
        R"({"channel":2,"message":{"kind":"error","name":"order.txt","message":"Die Verbindung besteht nicht mehr."}})");
}

// A download cancelled by its transfer number: "Abgebrochen.", no editor, no watcher.
TEST_F(EditServed, ACancelledDownloadOpensNoEditor) {
    start();
    const auto id = connect(9);
    const auto server = remote_file("big.txt", std::string(1 << 20, 'b'));
    ASSERT_TRUE(app->call("transfer_cancel", {{"transfer", next_transfer}}).ok);
    EXPECT_EQ(open(id, 9, server.string()).value, "Abgebrochen.");
    EXPECT_FALSE(fs::exists(copy_of(9, server.string())));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(editor_starts().empty());
}

TEST_F(EditServed, OpeningTheSameFileAgainReplacesItsWatcher) {
    start();
    const auto id = connect(2);
    const auto server = remote_file("a.conf", "v1\n");
    ASSERT_TRUE(open(id, 2, server.string(), 2).ok);
    write_text(server, "v2\n");  // changed on the server meanwhile
    ASSERT_TRUE(open(id, 2, server.string(), 3).ok);
    const auto copy = copy_of(2, server.string());
    EXPECT_EQ(read_file(copy), "v2\n");  // a fresh copy over the old one
    EXPECT_EQ(editor_starts_when(2).size(), 2u);
    // The first watcher may still have seen the fresh download before its flag was set (it
    // then uploads what the server has already); let it end, then save.
    (void)events_within(1500ms, 2);
    write_text(copy, "mine\n");
    // Only the new watcher reports; the first one has ended.
    std::vector<json> first, second;
    const auto end = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < end) {
        auto m = channels->next(500ms);
        if (!m) continue;
        if (m->channel == 2) first.push_back(m->message);
        if (m->channel == 3) second.push_back(m->message);
    }
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second, (std::vector<json>{event("uploading", "a.conf"), event("saved", "a.conf")}));
    EXPECT_EQ(read_file(server), "mine\n");
}

TEST_F(EditServed, ScriptsAndLaunchersAreOpenedAsTextAndNeverRun) {
    start();
    const auto id = connect(1);
    const auto script = remote_file("evil.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\n", fs::perms(0755));
    const auto launcher = remote_file("x.desktop",
                                      "[Desktop Entry]\nType=Application\nName=x\nExec=touch " + marker.string() + "\n",
                                      fs::perms(0755));
    ASSERT_TRUE(open(id, 1, script.string()).ok);
    ASSERT_TRUE(open(id, 1, launcher.string()).ok);
    const auto starts = editor_starts_when(2);
    EXPECT_EQ(starts, (std::vector<std::string>{"1|" + copy_of(1, script.string()).string(),
                                                "1|" + copy_of(1, launcher.string()).string()}));
    EXPECT_EQ(mode_of(copy_of(1, script.string())), 0600u);
    EXPECT_EQ(mode_of(copy_of(1, launcher.string())), 0600u);
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(marker));
}

// The handler is launched as the desktop launches it, whatever its Exec line: the copy is
// only ever the file argument, never a program or a script, and a handler that cannot be
// launched fails the call. The remote file would leave a marker if it ever ran.
TEST_F(EditServed, EveryKindOfHandlerGetsTheCopyAsItsFileAndNeverRunsIt) {
    struct Case {
        const char* what;
        Handler handler;
        const char* failure;  // null: opens
        bool through_terminal;
        const char* env;  // what the editor sees in VELMORA_TEST_VAR, null: unset
    };
    const std::string no_terminal =
        "Editor ließ sich nicht öffnen: Das Standardprogramm für Textdateien läuft im "
        "Terminal, es ist aber kein Terminalprogramm installiert.";
    const std::string no_editor =
        "Editor ließ sich nicht öffnen: Es ist kein Standardprogramm für Textdateien eingerichtet.";
    const Case cases[] = {
        {"plain %f", Handler{"{editor} %f"}, nullptr, false, nullptr},
        {"env before the editor", Handler{"/usr/bin/env VELMORA_TEST_VAR=1 {editor} %f"}, nullptr, false, "1"},
        {"shell with the file as $1", Handler{"/bin/sh -c '{editor} \"$1\"' sh %f"}, nullptr, false, nullptr},
        {"a URI field code", Handler{"{editor} %U"}, nullptr, false, nullptr},
        {"no file field code", Handler{"{editor}"}, nullptr, false, nullptr},
        {"terminal, one installed", Handler{"{editor} %f", true, "{terminal}"}, nullptr, true, nullptr},
        {"terminal, none installed", Handler{"{editor} %f", true, "{empty}"}, "terminal", false, nullptr},
        {"a program that is not installed", Handler{"/nonexistent/velmora-editor %f"}, "editor", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Handler& handler = c.handler;
        start(handler);
        const auto id = connect(1);
        const auto server = remote_file("run-me.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\n", fs::perms(0755));
        const auto copy = copy_of(1, server.string());
        auto r = open(id, 1, server.string());
        if (!c.failure) {
            EXPECT_TRUE(r.ok) << r.value;
            auto starts = editor_starts_when(1);
            // A URI field code may get the path or the file: URI of the copy.
            if (starts != std::vector<std::string>{"1|file://" + copy.string()}) {
                EXPECT_EQ(starts, std::vector<std::string>{"1|" + copy.string()});
            }
            EXPECT_EQ(lines_of(editor_env), c.env ? std::vector<std::string>{c.env} : std::vector<std::string>{});
            EXPECT_EQ(lines_of(terminal_log),
                      c.through_terminal ? std::vector<std::string>{"-e|" + editor.string() + "|" + copy.string() + "|"}
                                         : std::vector<std::string>{});
        } else {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.value, std::string(c.failure) == "terminal" ? no_terminal : no_editor);
            // No watcher: a change of the copy goes nowhere.
            write_text(copy, "changed\n");
            EXPECT_TRUE(events_within(1500ms).empty());
        }
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(fs::exists(marker));
        if (!c.failure) {
            EXPECT_EQ(mode_of(copy), 0600u);
        }
        app.reset();
        sshd.reset();
        for (const auto& f : {editor_log, editor_env, terminal_log, marker}) fs::remove(f);
    }
}

TEST_F(EditServed, RefusedNamesAndAMissingEditor) {
    start(std::nullopt);
    const auto id = connect(4);
    const auto server = remote_file("plain.txt", "p\n");
    // No name, and one that would climb out of its folder: nothing is downloaded.
    for (const std::string& bad : {remote.string() + "/", remote.string() + "/.."}) {
        auto r = open(id, 4, bad);
        const std::string name = bad.substr(bad.rfind('/') + 1);
        EXPECT_EQ(r.value, "„" + name + "“ ist kein gültiger Dateiname.") << bad;
    }
    for (auto& e : fs::recursive_directory_iterator(edit_dir() / "tab-4")) EXPECT_TRUE(e.is_directory()) << e.path();
    // Names Windows could not hold are names here: they are downloaded (and then find no
    // editor).
    for (const char* name : {"CON", "12:00.log", "what?.md", "name "}) {
        const auto server_file = remote_file(name, "ok\n");
        EXPECT_EQ(open(id, 4, server_file.string()).value,
                  "Editor ließ sich nicht öffnen: Es ist kein Standardprogramm für Textdateien eingerichtet.")
            << name;
        EXPECT_EQ(read_file(copy_of(4, server_file.string())), "ok\n") << name;
    }
    // No plain-text application: a clear text, and no watcher runs.
    auto r = open(id, 4, server.string());
    EXPECT_EQ(r.value, "Editor ließ sich nicht öffnen: Es ist kein Standardprogramm für Textdateien eingerichtet.");
    write_text(copy_of(4, server.string()), "changed\n");
    EXPECT_TRUE(events_within(1500ms).empty());
    EXPECT_EQ(read_file(server), "p\n");
    // Unknown connection.
    EXPECT_EQ(open(999, 4, server.string()).value, "Die Verbindung besteht nicht mehr.");
    EXPECT_EQ(app->call("edit_close", {{"tabKey", 4}}).value, nullptr);
    EXPECT_FALSE(fs::exists(edit_dir() / "tab-4"));
}

// The copy is read and uploaded only as the regular file the program made: a link put in its
// place (to a private key, say) is never followed, neither for a fresh save nor for a change
// that waited for the tab to connect again.
TEST_F(EditServed, ALinkSwappedInForTheCopyIsNeverUploaded) {
    start();
    const auto id = connect(3);
    const auto server = remote_file("swap.txt", "one\n");
    ASSERT_TRUE(open(id, 3, server.string()).ok);
    const auto copy = copy_of(3, server.string());
    const auto secret = root / "secret.key";
    write_text(secret, "PRIVATE KEY\n");
    fs::permissions(secret, fs::perms(0600));

    fs::remove(copy);
    fs::create_symlink(secret, copy);
    EXPECT_TRUE(events_within(2500ms).empty());
    EXPECT_EQ(read_file(server), "one\n");

    // The watcher goes on: a regular copy saved again is uploaded.
    fs::remove(copy);
    write_text(copy, "two\n");
    EXPECT_EQ(events_until("saved"), (std::vector<json>{event("uploading", "swap.txt"), event("saved", "swap.txt")}));
    EXPECT_EQ(read_file(server), "two\n");

    // A change waits for the connection; the link swapped in meanwhile is not what goes up.
    EXPECT_EQ(app->call("ssh_disconnect", {{"id", id}}, "page1").value, nullptr);
    write_text(copy, "three\n");
    EXPECT_EQ(events_until("error").size(), 1u);
    fs::remove(copy);
    fs::create_symlink(secret, copy);
    ASSERT_NE(connect(3), 0u);
    EXPECT_TRUE(events_within(2500ms).empty());
    EXPECT_EQ(read_file(server), "two\n");
    EXPECT_EQ(read_file(secret), "PRIVATE KEY\n");
}

// A file opened on one server is saved only there: after the tab reconnects to another
// server (here the same sshd behind another port, so another address to the program), a
// save uploads nothing and says so once; back on the file's own server the change goes up.
TEST_F(EditServed, ASaveAfterTheTabMovedToAnotherServerGoesNowhere) {
    start();
    auto proxy = TcpProxy::start(sshd->port());
    ASSERT_TRUE(proxy);
    const auto id = connect(5);
    const auto server = remote_file("moved.txt", "mine\n");
    ASSERT_TRUE(open(id, 5, server.string()).ok);
    const auto copy = copy_of(5, server.string());
    EXPECT_EQ(app->call("ssh_disconnect", {{"id", id}}, "page1").value, nullptr);
    const auto elsewhere = connect(5, proxy->port());
    ASSERT_NE(elsewhere, 0u);

    write_text(copy, "changed\n");
    const std::string text = "Die Datei stammt von " + SshdServer::key_user() +
                             "@127.0.0.1:" + std::to_string(sshd->port()) +
                             ", der Reiter ist jetzt mit einem anderen Server verbunden. Die Änderung wird dort nicht "
                             "gespeichert.";
    EXPECT_EQ(events_within(2500ms),
              (std::vector<json>{{{"kind", "error"}, {"name", "moved.txt"}, {"message", text}}}));
    EXPECT_EQ(read_file(server), "mine\n");

    // Back to the file's own server (the other connection may stay: the tab has moved on).
    ASSERT_NE(connect(5), 0u);
    EXPECT_EQ(events_until("saved"), (std::vector<json>{event("uploading", "moved.txt"), event("saved", "moved.txt")}));
    EXPECT_EQ(read_file(server), "changed\n");
}

// Without a runtime folder the copies live in the user's own cache folder, never in the
// shared temporary folder, whatever another account has put there first.
TEST_F(EditServed, WithoutARuntimeFolderTheCopiesLiveInTheUsersCache) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    const auto shared = scratch.path() / "shared";
    const auto cache = scratch.path() / "home-cache";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(01777));
    // Another account's folders of the kind the program makes, waiting for it.
    const auto planted = shared / "velmora-edit-planted";
    fs::create_directories(planted);
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    fs::permissions(planted, fs::perms(0777));
    adjust = [&](VelmoraProcess::Options& options) {
        options.unset_env.push_back("XDG_RUNTIME_DIR");
        options.env["XDG_CACHE_HOME"] = cache.string();
        options.env["TMPDIR"] = shared.string();
    };
    start();
    edit_base = cache;
    const auto id = connect(6);
    const auto server = remote_file("cached.txt", "c\n");
    ASSERT_TRUE(open(id, 6, server.string()).ok);
    const auto copy = copy_of(6, server.string());
    EXPECT_EQ(read_file(copy), "c\n");
    EXPECT_EQ(copy.parent_path().parent_path().parent_path().parent_path(), cache);
    EXPECT_EQ(mode_of(edit_dir()), 0700u);
    EXPECT_TRUE(fs::is_empty(planted));
    for (const auto& e : fs::directory_iterator(shared)) {
        if (e.path().filename().string().starts_with("velmora-edit-")) {
            EXPECT_EQ(e.path(), planted);
        }
    }
}

// A runtime folder that is not this user's alone is not used: remote editing fails with a
// clear text and nothing is written there.
TEST_F(EditServed, ARuntimeFolderOthersControlIsNotUsed) {
    struct Case {
        const char* what;
        bool foreign;
        fs::perms mode;
    };
    const Case cases[] = {{"another account's", true, fs::perms(0700)},
                          {"another account's, open to all", true, fs::perms(0777)},
                          {"ours, but writable by everyone", false, fs::perms(0777)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.foreign && ::geteuid() != 0) continue;
        const auto theirs = scratch.path() / ("runtime-" + std::to_string(&c - cases));
        fs::create_directories(theirs);
        fs::permissions(theirs, c.mode);
        if (c.foreign) {
            ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        }
        adjust = [&](VelmoraProcess::Options& options) { options.env["XDG_RUNTIME_DIR"] = theirs.string(); };
        start();
        const auto id = connect(2);
        const auto server = remote_file("refused.txt", "r\n");
        EXPECT_EQ(open(id, 2, server.string()).value,
                  "Für Bearbeitungskopien gibt es keinen privaten Ordner: " + theirs.string() +
                      " gehört einem anderen Benutzer oder ist für andere beschreibbar.");
        EXPECT_TRUE(fs::is_empty(theirs));
        EXPECT_TRUE(editor_starts().empty());
        EXPECT_EQ(app->call("edit_close", {{"tabKey", 2}}).value, nullptr);
        app.reset();
        sshd.reset();
    }
}

}  // namespace
