// The SFTP sessions of a connection and the file-manager commands against OpenSSH's sshd:
// with internal-sftp, with Debian's stand-alone sftp-server, without any SFTP subsystem,
// and with the scripted peer as the subsystem.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <velmora/base/runtime.h>
#include <velmora/transfer/connection_sessions.h>
#include <velmora/transfer/file_commands.h>

#include "scratch_dir.h"
#include "listing_json.h"
#include "sftp_test_util.h"
#include "ssh_harness.h"
#include "sshd_login.h"
#include "delay_proxy.h"
#include "tcp_proxy.h"

namespace velmora::transfer::testing {
namespace {

using namespace velmora::sftp;
using namespace velmora::sftp::testing;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velmora::testing::give_to_key_user;
using velmora::testing::SshdServer;

constexpr const char* kNoAnswer = "Der Server antwortet nicht.";

class SftpLive : public ::testing::Test {
protected:
    // Starts sshd with `subsystem` and connects; false (with a failure) when that fails.
    void start(const std::string& subsystem, bool through_proxy = false, std::vector<std::string> extra_config = {}) {
        SshdOptions_ options;
        options.sftp_subsystem = subsystem;
        options.extra_config = std::move(extra_config);
        sshd = SshdServer::start(options);
        ASSERT_TRUE(sshd) << SshdServer::last_error();
        auto host = ssh::testing::key_host(*sshd, sshd->make_client_key("id", ""));
        if (through_proxy) {
            proxy = velmora::testing::TcpProxy::start(sshd->port());
            host.port = proxy->port();
        }
        auto connected = ssh::testing::connect_trusting(h, ssh::testing::request_for(host));
        ASSERT_TRUE(connected);
        id = *connected;
        ctx.connections = h.ctx.connections;
        ctx.log = h.ctx.log;
    }
    ssh::ConnectionPtr connection() { return *ssh::connection_by_id(*h.ctx.connections, id); }

    template <typename T>
    T wait(asio::awaitable<T> body) {
        return run(rt, std::move(body));
    }

    using SshdOptions_ = velmora::testing::SshdOptions;
    Runtime rt{4, 1};
    ssh::testing::Harness h;
    std::unique_ptr<SshdServer> sshd;
    std::unique_ptr<velmora::testing::TcpProxy> proxy;
    std::uint32_t id = 0;
    FileCommandContext ctx;
};

// A copy of the scripted peer that the login user may run.
std::string runnable_peer(const fs::path& dir) {
    const auto target = dir / "sftp_peer";
    fs::copy_file(peer_program(), target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms(0755));
    fs::permissions(dir, fs::perms(0755));
    return target.string();
}

TEST_F(SftpLive, TwoConcurrentFirstUsesOpenOneSessionAndItsLimitsApply) {
    start("internal-sftp");
    auto a = asio::co_spawn(rt.io(), browse_session(connection()), asio::use_future);
    auto b = asio::co_spawn(rt.io(), browse_session(connection()), asio::use_future);
    auto sa = a.get();
    auto sb = b.get();
    ASSERT_TRUE(sa) << sa.error().message;
    ASSERT_TRUE(sb) << sb.error().message;
    EXPECT_EQ(sa->get(), sb->get());
    EXPECT_EQ(connection()->attached.get<ConnectionSftp>()->browse.get(), *sa);
    ASSERT_TRUE((*sa)->extensions().limits);
    EXPECT_EQ((*sa)->extensions().limits->max_write, 261'120u);
    EXPECT_EQ((*sa)->write_size(4), 32'768u - 29);
    EXPECT_EQ((*sa)->first_read_size(), 261'120u);
    // The transfer session is a session of its own.
    auto t = wait(transfer_session(connection()));
    ASSERT_TRUE(t);
    EXPECT_NE(t->get(), sa->get());
    auto home = as_json(wait(sftp_list(ctx, id, std::nullopt)));
    ASSERT_TRUE(home) << home.error().message;
    auto records = h.records("sftp", "list_ok");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["conn"], id);
    EXPECT_EQ(records[0]["data"]["path"],
              nlohmann::json::parse(R"({"depth":1,"ext":"","is_home":true,"is_root":false})"));
    EXPECT_EQ(records[0]["data"]["entries"], (*home)["entries"].size());
}

TEST_F(SftpLive, TheStandAloneServerListsAFixtureTree) {
    start("/usr/lib/openssh/sftp-server");
    velmora::testing::ScratchDir dir("velmora-sftp-live");
    fs::permissions(dir.path(), fs::perms(0755));
    const auto root = fs::canonical(dir.path()) / "tree";
    fs::create_directory(root);
    fs::create_directory(root / "Zeta");
    std::ofstream(root / "README") << "x";
    std::ofstream(root / "readme") << "y";
    fs::create_directory_symlink("Zeta", root / "link");
    fs::create_symlink("gone", root / "dangling");
    std::ofstream(root / std::string("n\xFE.txt"));
    give_to_key_user(root);
    auto listing = as_json(wait(sftp_list(ctx, id, root.string() + "/Zeta/..")));
    ASSERT_TRUE(listing) << listing.error().message;
    EXPECT_EQ((*listing)["path"], root.string());
    std::vector<std::string> names;
    for (auto& e : (*listing)["entries"]) names.push_back(e["name"]);
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names[0], "link");
    EXPECT_EQ(names[1], "Zeta");
    EXPECT_EQ(names[2], "dangling");
    EXPECT_EQ(names[3], "n\xEF\xBF\xBD.txt");
    EXPECT_TRUE((names[4] == "README" && names[5] == "readme") || (names[4] == "readme" && names[5] == "README"));
    EXPECT_EQ((*listing)["entries"][0]["link_target"], "Zeta");
    EXPECT_TRUE((*listing)["entries"][0]["is_dir"]);
    EXPECT_FALSE((*listing)["entries"][2]["is_dir"]);
    EXPECT_EQ((*listing)["entries"][2]["link_target"], "gone");
    EXPECT_FALSE((*listing)["disk"].is_null());
    EXPECT_EQ((*listing)["mode"], 0755);

    auto missing = as_json(wait(sftp_list(ctx, id, root.string() + "/README")));
    ASSERT_FALSE(missing);
    auto errs = h.records("sftp", "list_err");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0]["data"]["err"], missing.error().message);
    EXPECT_EQ(errs[0]["data"]["path"]["depth"], std::distance(root.begin(), root.end()));
}

TEST_F(SftpLive, WithoutASubsystemTheOpeningFailsAndTheNextCallTriesAgain) {
    start("");
    ctx.settings = ClientSettings{400ms, 400ms};
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = as_json(wait(sftp_list(ctx, id, "/")));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, kNoAnswer);
        EXPECT_EQ(connection()->attached.get<ConnectionSftp>()->browse.get(), nullptr);
    }
    EXPECT_TRUE(h.records("sftp", "list_err").empty());  // no session, nothing logged
    // A recursive chmod needs no SFTP session.
    velmora::testing::ScratchDir dir("velmora-sftp-live");
    fs::permissions(dir.path(), fs::perms(0755));
    const auto tree = dir.path() / "t";
    fs::create_directory(tree);
    give_to_key_user(tree);
    EXPECT_TRUE(wait(sftp_chmod(ctx, id, tree.string(), 0700, true)));
    EXPECT_EQ(fs::status(tree).permissions(), fs::perms::owner_all);
}

// A server that allows one session channel (the shell's) refuses the SFTP channel; the
// text names the refusal's reason, not libssh's wording with its channel number.
TEST_F(SftpLive, ARefusedChannelIsNamedByItsReason) {
    start("internal-sftp", false, {"MaxSessions 1"});
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto listing = as_json(wait(sftp_list(ctx, id, std::nullopt)));
        ASSERT_FALSE(listing);
        EXPECT_EQ(listing.error().message, "Failed to open channel (ConnectFailed)");
    }
    EXPECT_TRUE(h.records("sftp", "list_err").empty());
}

// An entry whose name is not UTF-8 is listed with U+FFFD; what the page then sends back
// names nothing on the server, and each file-manager command says why instead of claiming
// the entry does not exist. Nothing is changed on the server.
TEST_F(SftpLive, AnEntryWhoseNameIsNotUtf8IsListedAndTheCommandsSayWhyTheyCannotReachIt) {
    start("internal-sftp");
    velmora::testing::ScratchDir dir("velmora-sftp-names");
    const auto root = fs::canonical(dir.path());
    fs::create_directory(root / "dir\xff");
    std::ofstream(root / "dir\xff" / "inside") << "x";
    std::ofstream(root / "file\xfe") << "y";
    give_to_key_user(root);
    fs::permissions(root, fs::perms(0755));

    auto listing = as_json(wait(sftp_list(ctx, id, root.string())));
    ASSERT_TRUE(listing) << listing.error().message;
    ASSERT_EQ((*listing)["entries"].size(), 2u);
    const std::string shown_dir = (*listing)["entries"][0]["name"];
    const std::string shown_file = (*listing)["entries"][1]["name"];
    EXPECT_EQ(shown_dir, "dir\xEF\xBF\xBD");
    EXPECT_EQ(shown_file, "file\xEF\xBF\xBD");
    const std::string dir_path = root.string() + "/" + shown_dir;
    const std::string file_path = root.string() + "/" + shown_file;
    auto why = [](const std::string& path) {
        return "„" + path +
               "“ lässt sich nicht ansprechen: Sein Name ist auf dem Server kein gültiges UTF-8 "
               "(\xEF\xBF\xBD steht für unlesbare Bytes). Benenne ihn im Terminal um.";
    };
    auto opened = as_json(wait(sftp_list(ctx, id, dir_path)));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, why(dir_path));
    auto renamed = wait(sftp_rename(ctx, id, file_path, root.string() + "/renamed"));
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().message, why(file_path));
    auto deleted = wait(sftp_delete(ctx, id, dir_path, true, false));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message, why(dir_path));
    auto removed = wait(sftp_delete(ctx, id, file_path, false, false));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message, why(file_path));
    auto changed = wait(sftp_chmod(ctx, id, file_path, 0600, false));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, why(file_path));
    EXPECT_TRUE(fs::exists(root / "dir\xff" / "inside"));
    EXPECT_TRUE(fs::exists(root / "file\xfe"));
    // A path without U+FFFD that does not exist keeps the plain text.
    auto missing = as_json(wait(sftp_list(ctx, id, root.string() + "/missing")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Die Datei oder den Ordner gibt es nicht.");
}

TEST_F(SftpLive, TheScriptedPeerAsSubsystem) {
    velmora::testing::ScratchDir dir("velmora-sftp-peer");
    const auto peer = runnable_peer(dir.path());
    start(peer + " limits:65536:0:0:0");
    auto s = wait(browse_session(connection()));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ((*s)->packet_cap(), 65'536u);
    EXPECT_FALSE((*s)->extensions().statvfs);  // announced with "1"
    auto listing = as_json(wait(sftp_list(ctx, id, "x")));
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().message, "Der Server unterstützt diesen Vorgang nicht.");
}

// A server that breaks the protocol, ends its session or leaves a request unanswered costs
// the command it hit: the next one opens a new session (a new peer here) and works.
TEST_F(SftpLive, ABrokenSessionCostsOneCommandAndTheNextOpensANewOne) {
    velmora::testing::ScratchDir dir("velmora-sftp-peer");
    const auto peer = runnable_peer(dir.path());
    start(peer + " garbage");
    ctx.settings = ClientSettings{20s, 5s};  // "/silent" costs one time-out
    const struct {
        const char* path;
        const char* text;
    } cases[] = {
        {"/huge", "Der Server hat eine Antwort geschickt, die größer ist, als Velmora annimmt."},
        {"/bad", "Der Server hat eine unlesbare Antwort geschickt."},
        {"/unknown-id", "Der Server hat eine unlesbare Antwort geschickt."},
        {"/exit", "Die SFTP-Sitzung ist beendet."},
        {"/silent", kNoAnswer},
    };
    auto slots = connection()->attached.get<ConnectionSftp>();
    auto& slot = slots->browse;
    for (const auto& c : cases) {
        auto good = as_json(wait(sftp_list(ctx, id, "ok")));
        ASSERT_TRUE(good) << c.path << ": " << good.error().message;
        EXPECT_EQ((*good)["path"], "/peer/ok");
        auto before = slot.get();
        ASSERT_TRUE(before) << c.path;
        auto broken = as_json(wait(sftp_list(ctx, id, c.path)));
        ASSERT_FALSE(broken) << c.path;
        EXPECT_EQ(broken.error().message, c.text) << c.path;
        EXPECT_EQ(slot.get(), nullptr) << c.path;
        auto next = as_json(wait(sftp_list(ctx, id, "ok")));
        ASSERT_TRUE(next) << c.path << ": " << next.error().message;
        EXPECT_NE(slot.get(), before) << c.path;
    }
    EXPECT_EQ(h.records("sftp", "list_err").size(), std::size(cases));
}

// Links of a big folder on a slow line: each request has its own time-out, so all of them
// resolve, where one budget for the whole folder would run out part way.
TEST_F(SftpLive, ManyLinksOnASlowLineAllResolve) {
    SshdOptions_ options;
    options.sftp_subsystem = "internal-sftp";
    sshd = SshdServer::start(options);
    ASSERT_TRUE(sshd) << SshdServer::last_error();
    // 100 ms each way: 1,000 links at 16 per round trip would need 25 s for their two
    // requests each, far over the 10 s each request is given here.
    auto slow = velmora::bench::DelayProxy::start(sshd->port(), 100ms);
    ASSERT_TRUE(slow);
    auto host = ssh::testing::key_host(*sshd, sshd->make_client_key("id", ""));
    host.port = slow->port();
    auto connected = ssh::testing::connect_trusting(h, ssh::testing::request_for(host));
    ASSERT_TRUE(connected);
    id = *connected;
    ctx.connections = h.ctx.connections;
    ctx.log = h.ctx.log;
    ctx.settings = ClientSettings{20s, 10s};

    velmora::testing::ScratchDir dir("velmora-sftp-links");
    fs::permissions(dir.path(), fs::perms(0755));
    const auto root = fs::canonical(dir.path()) / "links";
    fs::create_directories(root / "target");
    constexpr int kLinks = 1000;
    for (int i = 0; i < kLinks; ++i) fs::create_directory_symlink("target", root / ("l" + std::to_string(i)));
    give_to_key_user(root);

    auto listing = as_json(wait(sftp_list(ctx, id, root.string())));
    ASSERT_TRUE(listing) << listing.error().message;
    ASSERT_EQ((*listing)["entries"].size(), kLinks + 1u);
    int resolved = 0;
    for (auto& e : (*listing)["entries"]) {
        if (e["name"] == "target") continue;
        EXPECT_TRUE(e["is_symlink"]) << e["name"];
        if (e["is_dir"] == true && e.value("link_target", "") == "target") ++resolved;
    }
    EXPECT_EQ(resolved, kLinks);
}

TEST_F(SftpLive, APeerThatRefusesLimitsOrNeverAnswers) {
    velmora::testing::ScratchDir dir("velmora-sftp-peer");
    const auto peer = runnable_peer(dir.path());
    start(peer + " limits-error");
    auto s = wait(browse_session(connection()));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "Der Server hat den Vorgang abgelehnt.");
    sshd.reset();
    start(peer + " silent");
    ctx.settings = ClientSettings{300ms, 300ms};
    auto silent = as_json(wait(sftp_list(ctx, id, "/")));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message, kNoAnswer);
}

class SftpChanges : public SftpLive {
protected:
    void SetUp() override {
        start("internal-sftp");
        fs::permissions(dir.path(), fs::perms(0755));
        base = fs::canonical(dir.path());
        tree = base / "tree";
        fs::create_directories(tree / "full" / "inner");
        std::ofstream(tree / "full" / "inner" / "f") << "x";
        fs::create_directories(tree / "it's" / "x");
        fs::create_directories(tree / "-dash" / "x");
        fs::create_directories(tree / "keep" / "x");
        fs::create_directories(tree / "target" / "x");
        fs::create_directory_symlink("target", tree / "to-target");
        std::ofstream(tree / "file") << "data";
        fs::create_directory(tree / "empty");
        give_to_key_user(tree);
        // Outside the tree: must survive every case.
        std::ofstream(base / "sentinel") << "s";
    }
    void TearDown() override { EXPECT_TRUE(fs::exists(base / "sentinel")); }
    velmora::testing::ScratchDir dir{"velmora-sftp-changes"};
    fs::path base, tree;
};

TEST_F(SftpChanges, DeleteCases) {
    auto del = [&](const std::string& path, bool is_dir, bool is_link = false) {
        return wait(sftp_delete(ctx, id, path, is_dir, is_link));
    };
    const std::string t = tree.string();
    EXPECT_TRUE(del(t + "/file", false));
    EXPECT_FALSE(fs::exists(tree / "file"));
    EXPECT_TRUE(del(t + "/to-target", true, true));  // only the link goes
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree / "to-target")));
    EXPECT_TRUE(fs::exists(tree / "target" / "x"));
    EXPECT_TRUE(del(t + "/empty", true));
    EXPECT_TRUE(del(t + "/full/", true));  // trailing slash passes; rm -rf through the shell
    EXPECT_FALSE(fs::exists(tree / "full"));
    EXPECT_TRUE(del(t + "/it's", true));
    EXPECT_FALSE(fs::exists(tree / "it's"));
    EXPECT_TRUE(del(t + "/-dash", true));
    EXPECT_FALSE(fs::exists(tree / "-dash"));

    const auto refused = [](const std::string& p) {
        return p + " wird nicht gelöscht: nur vollständige Pfade, nie das Wurzelverzeichnis.";
    };
    for (std::string p : {std::string("/"), std::string("//"), std::string("/.."), t + "/keep/..", t + "/keep/../keep",
                          t + "/./keep", std::string("keep"), std::string("-rf"), std::string("")}) {
        auto r = del(p, true);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().message, refused(p));
    }
    EXPECT_TRUE(fs::exists(tree / "keep" / "x"));
    for (bool is_dir : {false, true}) {
        auto missing = del(t + "/nothing", is_dir);
        ASSERT_FALSE(missing) << is_dir;
        EXPECT_EQ(missing.error().message, "Die Datei oder den Ordner gibt es nicht.");
    }
}

TEST_F(SftpChanges, RenameMkdirAndChmod) {
    const std::string t = tree.string();
    EXPECT_TRUE(wait(sftp_rename(ctx, id, t + "/file", t + "/renamed")));
    EXPECT_TRUE(fs::exists(tree / "renamed"));
    EXPECT_TRUE(wait(sftp_mkdir(ctx, id, t + "/made")));
    EXPECT_TRUE(fs::is_directory(tree / "made"));
    auto again = wait(sftp_mkdir(ctx, id, t + "/made"));
    ASSERT_FALSE(again);
    // The server answers only "failure"; the name is there, so that is what the user reads.
    EXPECT_EQ(again.error().message, t + "/made gibt es schon.");
    // Renaming onto a name that is taken says so too; a failure for another reason keeps it.
    auto onto = wait(sftp_rename(ctx, id, t + "/renamed", t + "/made"));
    ASSERT_FALSE(onto);
    EXPECT_EQ(onto.error().message, t + "/made gibt es schon.");
    auto inside = wait(sftp_mkdir(ctx, id, t + "/missing/deeper"));
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().message, "Die Datei oder den Ordner gibt es nicht.");

    EXPECT_TRUE(wait(sftp_chmod(ctx, id, t + "/renamed", 0100644, false)));
    EXPECT_EQ(static_cast<unsigned>(fs::status(tree / "renamed").permissions()), 0644u);
    EXPECT_TRUE(wait(sftp_chmod(ctx, id, t + "/keep", 0750, true)));
    EXPECT_EQ(static_cast<unsigned>(fs::status(tree / "keep").permissions()), 0750u);
    EXPECT_EQ(static_cast<unsigned>(fs::status(tree / "keep" / "x").permissions()), 0750u);
    for (std::string p : {std::string("/"), t + "/keep/../..", std::string("keep")}) {
        auto r = wait(sftp_chmod(ctx, id, p, 0777, true));
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().message, p + " wird nicht geändert: nur vollständige Pfade, nie das Wurzelverzeichnis.");
    }
    auto failed = wait(sftp_chmod(ctx, id, t + "/nothing", 0700, true));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("Rechte nicht geändert: chmod: ")) << failed.error().message;
    EXPECT_EQ(static_cast<unsigned>(fs::status(base).permissions()), 0755u);
}

TEST(SftpCommandLines, SafeForms) {
    EXPECT_EQ(remove_tree_command("/tmp/it's"), "rm -rf -- '/tmp/it'\\''s'");
    EXPECT_EQ(remove_tree_command("/srv/data/"), "rm -rf -- '/srv/data/'");
    EXPECT_EQ(chmod_tree_command(0755, "/x"), "chmod -R 0755 -- '/x'");
    EXPECT_EQ(chmod_tree_command(0100644, "/x"), "chmod -R 0644 -- '/x'");
    EXPECT_EQ(chmod_tree_command(04755, "/x"), "chmod -R 4755 -- '/x'");
    EXPECT_EQ(chmod_tree_command(07, "/x"), "chmod -R 0007 -- '/x'");
    for (auto p : {"/srv/", "/a", "/a/.b", "/a/..b", "/a/b.."}) EXPECT_TRUE(full_path(p)) << p;
    for (auto p : {"", "/", "//", "a", "-rf", "/..", "/.", "/srv/../x", "/srv/./x", "/srv/..", "/a//../b"})
        EXPECT_FALSE(full_path(p)) << p;
}

// Work that reaches the session after it ended still answers, through the session's
// boundary: the channel opening with "Disconnected", a command line with the exec text.
TEST_F(SftpLive, AfterTheSessionEndedOpeningAndCommandLinesAnswerAtOnce) {
    start("internal-sftp", true);
    auto held = connection();
    proxy->cut();
    for (int i = 0; i < 300 && !held->session->ended(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(held->session->ended());
    auto opened = wait(open_sftp(held->session));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "Disconnected");
    auto ran = wait(ssh::exec_command_async(held->session, "true"));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message, kNoAnswer);
}

TEST_F(SftpLive, ALineCutDuringAListingFailsItWithinTheTimeOut) {
    start("internal-sftp", true);
    ctx.settings = ClientSettings{5s, 1s};
    auto first = as_json(wait(sftp_list(ctx, id, "/")));
    ASSERT_TRUE(first) << first.error().message;
    auto held = connection();  // a command that still holds the connection
    proxy->freeze();
    auto frozen = as_json(wait(sftp_list(ctx, id, "/")));
    ASSERT_FALSE(frozen);
    EXPECT_EQ(frozen.error().message, kNoAnswer);
    auto pending = asio::co_spawn(rt.io(), sftp_list(ctx, id, "/"), asio::use_future);
    proxy->cut();
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    auto cut = pending.get();
    ASSERT_FALSE(cut);
    // The time-out ended the SFTP session, so this call opens a new one: its channel
    // opening, sent into the frozen line, ends with the SSH session at the cut (libssh names
    // the end as it saw it: closed, or reset); or the call started after the cut had already
    // taken the connection out of the table.
    const auto& text = cut.error().message;
    EXPECT_TRUE(text == "Disconnected" || text.starts_with("Socket error") ||
                text == "Die Verbindung besteht nicht mehr.")
        << text;
    // The session ended with the time-out and was let go; the connection ends and leaves
    // the table.
    EXPECT_EQ(held->attached.get<ConnectionSftp>()->browse.get(), nullptr);
    ssh::testing::disconnect_wait(h, id);
    held.reset();
    auto gone = as_json(wait(sftp_list(ctx, id, "/")));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "Die Verbindung besteht nicht mehr.");
}

}  // namespace
}  // namespace velmora::transfer::testing
