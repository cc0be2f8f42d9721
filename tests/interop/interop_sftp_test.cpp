// The file manager and transfers through each kind of server's own SFTP (OpenSSH's
// internal-sftp, the sftp-server Dropbear starts, asyncssh's SFTP server), written once;
// then servers that refuse the pseudo-terminal and the shell.
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include <velmora/base/runtime.h>
#include <velmora/transfer/connection_sessions.h>
#include <velmora/transfer/download.h>
#include <velmora/transfer/file_commands.h>
#include <velmora/transfer/upload.h>

#include "asyncssh_fixture.h"
#include "scratch_dir.h"
#include "listing_json.h"
#include "sftp_test_util.h"
#include "ssh_harness.h"
#include "ssh_peer.h"
#include "sshd_fixture.h"

namespace velmora::transfer::testing {
namespace {

using namespace velmora::sftp;
using namespace velmora::sftp::testing;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using velmora::testing::AsyncsshServer;
using velmora::testing::PeerKind;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        const auto rel = fs::relative(e.path(), root).string();
        out[rel] = fs::is_directory(e.symlink_status()) ? "/" : slurp(e.path());
    }
    return out;
}

// Hands a folder tree to the login user, whom the servers' SFTP runs as.
void give_to_login_user(const fs::path& root) {
    auto* pw = ::getpwnam(AsyncsshServer::user().c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::lchown(root.c_str(), pw->pw_uid, pw->pw_gid), 0);
    fs::permissions(root, fs::perms(0755));
}

std::vector<std::string> names_of(const nlohmann::ordered_json& listing) {
    std::vector<std::string> out;
    for (auto& e : listing["entries"]) out.push_back(e["name"].get<std::string>());
    return out;
}

class InteropSftp : public ::testing::TestWithParam<PeerKind> {
protected:
    void SetUp() override {
        peer = velmora::testing::start_peer(GetParam());
        ASSERT_TRUE(peer) << velmora::testing::last_peer_error(GetParam());
        auto connected = ssh::testing::connect_trusting(
            h, ssh::testing::request_for(
                   ssh::testing::loopback_host(peer->port(), peer->user(), peer->make_client_key("id", ""))));
        ASSERT_TRUE(connected) << connected.error().to_json().dump();
        id = *connected;
        ctx.connections = h.ctx.connections;
        ctx.log = h.ctx.log;
        give_to_login_user(remote_dir.path());
    }
    template <typename T>
    T wait(asio::awaitable<T> body) {
        return run(rt, std::move(body));
    }
    std::string remote(const std::string& rel) const { return (remote_dir.path() / rel).string(); }

    Runtime rt{4, 2};
    std::unique_ptr<velmora::testing::SshPeer> peer;
    ssh::testing::Harness h;
    std::uint32_t id = 0;
    FileCommandContext ctx;
    velmora::testing::ScratchDir remote_dir{"velmora-interop-remote"};
    velmora::testing::ScratchDir local_dir{"velmora-interop-local"};
};

TEST_P(InteropSftp, FileManagerAndTransfersRoundTrip) {
    auto home = as_json(wait(sftp_list(ctx, id, std::nullopt)));
    ASSERT_TRUE(home) << home.error().message;
    EXPECT_TRUE((*home)["path"].get<std::string>().starts_with("/")) << home->dump();

    const auto tree = local_dir.path() / "tree";
    fs::create_directories(tree / "inner");
    std::mt19937 gen(7);
    std::string big(700'001, '\0');
    for (auto& c : big) c = static_cast<char>(gen());
    std::ofstream(tree / "big.bin", std::ios::binary) << big;
    std::ofstream(tree / "inner" / "Ünïcode.txt") << "text";

    auto transfer = wait(transfer_session(*ssh::connection_by_id(*h.ctx.connections, id)));
    ASSERT_TRUE(transfer) << transfer.error().message;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto up = in_words(wait(upload_path(rt.blocking(), *transfer, tree, remote("up"), nullptr, cancel)));
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(up->files, 2u);

    auto listed = as_json(wait(sftp_list(ctx, id, remote("up"))));
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"inner", "big.bin"}));
    EXPECT_EQ((*listed)["entries"][1]["size"], 700'001u);

    ASSERT_TRUE(wait(sftp_mkdir(ctx, id, remote("up/made"))));
    ASSERT_TRUE(wait(sftp_rename(ctx, id, remote("up/big.bin"), remote("up/made/moved.bin"))));
    ASSERT_TRUE(wait(sftp_chmod(ctx, id, remote("up/made/moved.bin"), 0600, false)));
    EXPECT_EQ(fs::status(remote("up/made/moved.bin")).permissions() & fs::perms::all, fs::perms(0600));

    auto down = in_words(
        wait(download_path(rt.blocking(), *transfer, remote("up"), local_dir.path() / "down", nullptr, cancel)));
    ASSERT_TRUE(down) << down.error().message;
    EXPECT_EQ(down->files, 2u);
    EXPECT_EQ(slurp(local_dir.path() / "down" / "made" / "moved.bin"), big);
    EXPECT_EQ(slurp(local_dir.path() / "down" / "inner" / "Ünïcode.txt"), "text");

    ASSERT_TRUE(wait(sftp_delete(ctx, id, remote("up/made/moved.bin"), false, false)));
    ASSERT_TRUE(wait(sftp_delete(ctx, id, remote("up/made"), true, false)));
    EXPECT_EQ(tree_of(remote_dir.path() / "up"),
              (std::map<std::string, std::string>{{"inner", "/"}, {"inner/Ünïcode.txt", "text"}}));
}

INSTANTIATE_TEST_SUITE_P(Peers, InteropSftp,
                         ::testing::Values(PeerKind::openssh, PeerKind::dropbear, PeerKind::asyncssh),
                         [](const ::testing::TestParamInfo<PeerKind>& info) {
                             return velmora::testing::peer_name(info.param);
                         });

// A server that refuses the pseudo-terminal and the shell (a file-transfer account) is
// still connected: the refused shell's channel is closed by us and nothing is ever sent on
// it, the tab is told that the server allows no shell, and SFTP works on a channel of its
// own. The modes: the refused channel kept open; kept open by a server that ends the whole
// connection over a byte on it (as ProFTPD's mod_sftp does); closed by the server.
class Refusals : public ::testing::TestWithParam<std::string> {
protected:
    std::expected<std::uint32_t, ssh::ConnectError> connect(const std::string& mode) {
        server = AsyncsshServer::start({.mode = mode});
        if (!server) return std::unexpected(ssh::ConnectError::other(AsyncsshServer::last_error()));
        channel = std::make_shared<ssh::testing::RecordingChannel>();
        return ssh::testing::connect_trusting(
            h, ssh::testing::request_for(ssh::testing::loopback_host(server->port(), AsyncsshServer::user(),
                                                                     server->make_client_key("id", "")),
                                         channel));
    }
    bool wait_shell_ended() {
        return channel->wait_for([](const std::string&, const std::vector<nlohmann::json>& messages) {
            for (auto& m : messages)
                if (m.contains("shell_ended")) return true;
            return false;
        });
    }
    Runtime rt{4, 1};
    std::unique_ptr<AsyncsshServer> server;
    ssh::testing::Harness h;
    std::shared_ptr<ssh::testing::RecordingChannel> channel;
};

TEST_P(Refusals, ConnectionStaysForTheFileManagerAndNoKeystrokeIsSent) {
    auto id = connect(GetParam());
    ASSERT_TRUE(id) << id.error().to_json().dump();
    ASSERT_TRUE(wait_shell_ended());
    EXPECT_EQ(channel->messages().front().dump(),
              R"({"shell_ended":true,"why":"Der Server erlaubt auf diesem Konto keine Shell."})");
    FileCommandContext ctx{h.ctx.connections, h.ctx.log, {}, {}};
    auto home = as_json(run(rt, sftp_list(ctx, *id, std::nullopt)));
    ASSERT_TRUE(home) << home.error().message;
    EXPECT_EQ((*home)["path"], ::getpwnam(AsyncsshServer::user().c_str())->pw_dir);
    // Keystrokes and size changes have no shell to go to: refused, never sent.
    auto typed = ssh::testing::write_wait(h, *id, "ls\n");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message, "Auf dieser Verbindung läuft keine Shell.");
    auto resized = ssh::testing::resize_wait(h, *id, 100, 30);
    ASSERT_FALSE(resized);
    EXPECT_EQ(resized.error().message, "Auf dieser Verbindung läuft keine Shell.");
    EXPECT_TRUE(ssh::testing::ping_wait(h, *id));
    auto again = as_json(run(rt, sftp_list(ctx, *id, std::nullopt)));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(channel->messages().size(), 1u);
    EXPECT_TRUE(ssh::connection_by_id(*h.ctx.connections, *id));
    EXPECT_EQ(h.records("ssh", "shell_ended").size(), 1u);
    // The tab shows the connection's end when the server goes.
    server->stop();
    ASSERT_TRUE(channel->wait_closed());
    EXPECT_EQ(channel->messages().back()["closed"], true);
    EXPECT_FALSE(ssh::connection_by_id(*h.ctx.connections, *id));
}

INSTANTIATE_TEST_SUITE_P(Modes, Refusals, ::testing::Values("sftp-only", "sftp-strict", "refuse-close"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             std::erase(name, '-');
                             return name;
                         });

// An OpenSSH account set up for file transfer only, as hosting providers do: every session
// runs the forced command. With "internal-sftp" the shell ends at once with the server's
// notice; the tab keeps its connection and the file manager does everything SFTP can do.
// Deleting a folder with content and changing modes below a folder need a command, which
// such an account does not run: the result says so and nothing is taken for done.
class SftpOnlyAccount : public ::testing::Test {
protected:
    void start(const std::string& forced) {
        sshd = velmora::testing::SshdServer::start({.extra_config = {"ForceCommand " + forced}});
        ASSERT_TRUE(sshd) << velmora::testing::SshdServer::last_error();
        channel = std::make_shared<ssh::testing::RecordingChannel>();
        auto connected = ssh::testing::connect_trusting(
            h, ssh::testing::request_for(
                   ssh::testing::loopback_host(sshd->port(), velmora::testing::SshdServer::key_user(),
                                               sshd->make_client_key("id", "")),
                   channel));
        ASSERT_TRUE(connected) << connected.error().to_json().dump();
        id = *connected;
        ctx.connections = h.ctx.connections;
        ctx.log = h.ctx.log;
        give_to_login_user(remote_dir.path());
    }
    template <typename T>
    T wait(asio::awaitable<T> body) {
        return run(rt, std::move(body));
    }
    std::string remote(const std::string& rel) const { return (remote_dir.path() / rel).string(); }
    // A folder with a file and a subfolder, made as the login user would have.
    void make_full_folder(const std::string& rel) {
        ASSERT_TRUE(wait(sftp_mkdir(ctx, id, remote(rel))));
        ASSERT_TRUE(wait(sftp_mkdir(ctx, id, remote(rel + "/sub"))));
        auto transfer = wait(transfer_session(*ssh::connection_by_id(*h.ctx.connections, id)));
        ASSERT_TRUE(transfer) << transfer.error().message;
        std::ofstream(local_dir.path() / "f.txt") << "content";
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        auto up = wait(upload_path(rt.blocking(), *transfer, local_dir.path() / "f.txt", remote(rel + "/sub/f.txt"),
                                   nullptr, cancel));
        ASSERT_TRUE(up) << up.error().message;
    }

    Runtime rt{4, 2};
    std::unique_ptr<velmora::testing::SshdServer> sshd;
    ssh::testing::Harness h;
    std::shared_ptr<ssh::testing::RecordingChannel> channel;
    std::uint32_t id = 0;
    FileCommandContext ctx;
    velmora::testing::ScratchDir remote_dir{"velmora-sftponly-remote"};
    velmora::testing::ScratchDir local_dir{"velmora-sftponly-local"};
};

TEST_F(SftpOnlyAccount, ShellEndsTheConnectionStaysAndFilesAndFoldersWork) {
    start("internal-sftp");
    ASSERT_TRUE(channel->wait_for(
        [](const std::string&, const std::vector<nlohmann::json>& messages) { return !messages.empty(); }));
    EXPECT_EQ(channel->messages().front().dump(),
              R"({"shell_ended":true,"why":"Die Sitzung auf dem Server wurde beendet"})");
    EXPECT_NE(channel->output().find("This service allows sftp connections only."), std::string::npos)
        << channel->output();
    auto typed = ssh::testing::write_wait(h, id, "ls\n");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message, "Auf dieser Verbindung läuft keine Shell.");
    EXPECT_TRUE(ssh::testing::ping_wait(h, id));

    // Files: upload, list, rename, download, delete.
    auto transfer = wait(transfer_session(*ssh::connection_by_id(*h.ctx.connections, id)));
    ASSERT_TRUE(transfer) << transfer.error().message;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::ofstream(local_dir.path() / "a.txt") << "alpha";
    ASSERT_TRUE(
        wait(upload_path(rt.blocking(), *transfer, local_dir.path() / "a.txt", remote("a.txt"), nullptr, cancel)));
    ASSERT_TRUE(wait(sftp_rename(ctx, id, remote("a.txt"), remote("b.txt"))));
    auto listed = as_json(wait(sftp_list(ctx, id, remote_dir.path().string())));
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"b.txt"}));
    ASSERT_TRUE(
        wait(download_path(rt.blocking(), *transfer, remote("b.txt"), local_dir.path() / "back.txt", nullptr, cancel)));
    EXPECT_EQ(slurp(local_dir.path() / "back.txt"), "alpha");
    ASSERT_TRUE(wait(sftp_delete(ctx, id, remote("b.txt"), false, false)));

    // Folders: make, rename, delete when empty.
    ASSERT_TRUE(wait(sftp_mkdir(ctx, id, remote("d"))));
    ASSERT_TRUE(wait(sftp_rename(ctx, id, remote("d"), remote("e"))));
    ASSERT_TRUE(wait(sftp_chmod(ctx, id, remote("e"), 0700, false)));
    EXPECT_EQ(fs::status(remote("e")).permissions() & fs::perms::all, fs::perms(0700));
    ASSERT_TRUE(wait(sftp_delete(ctx, id, remote("e"), true, false)));

    // A folder with content and modes below a folder: no command runs, nothing changes.
    make_full_folder("full");
    auto removed = wait(sftp_delete(ctx, id, remote("full"), true, false));
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().message.starts_with("Ordner nicht gelöscht: ")) << removed.error().message;
    EXPECT_TRUE(fs::exists(remote("full/sub/f.txt")));
    auto changed = wait(sftp_chmod(ctx, id, remote("full"), 0700, true));
    ASSERT_FALSE(changed);
    EXPECT_TRUE(changed.error().message.starts_with("Rechte nicht geändert: ")) << changed.error().message;

    EXPECT_TRUE(ssh::connection_by_id(*h.ctx.connections, id));
    EXPECT_EQ(channel->messages().size(), 1u);
    ssh::testing::disconnect_wait(h, id);
    ASSERT_TRUE(channel->wait_closed());
    EXPECT_FALSE(ssh::connection_by_id(*h.ctx.connections, id));
}

// Where the forced command is the SFTP server program, a command "runs" it and it ends
// with success at the end of its input, having done nothing.
TEST_F(SftpOnlyAccount, CommandThatRunsTheSftpServerIsNotTakenForDone) {
    start("/usr/lib/openssh/sftp-server");
    make_full_folder("full");
    auto removed = wait(sftp_delete(ctx, id, remote("full"), true, false));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message, "Ordner nicht gelöscht: Der Server führt keine Befehle aus.");
    EXPECT_TRUE(fs::exists(remote("full/sub/f.txt")));
    auto changed = wait(sftp_chmod(ctx, id, remote("full"), 0700, true));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, "Rechte nicht geändert: Der Server führt keine Befehle aus.");
    EXPECT_NE(fs::status(remote("full")).permissions() & fs::perms::all, fs::perms(0700));
}

// A shell the user typed into and ended ends the connection (the file manager closed,
// see the interop shell cases), but not while the file manager is open.
TEST(ShellEnds, ExitWhileTheFileManagerIsOpenKeepsTheConnection) {
    auto sshd = velmora::testing::SshdServer::start();
    ASSERT_TRUE(sshd) << velmora::testing::SshdServer::last_error();
    ssh::testing::Harness h;
    auto channel = std::make_shared<ssh::testing::RecordingChannel>();
    auto id = ssh::testing::connect_trusting(
        h, ssh::testing::request_for(ssh::testing::loopback_host(sshd->port(), velmora::testing::SshdServer::key_user(),
                                                                 sshd->make_client_key("id", "")),
                                     channel));
    ASSERT_TRUE(id) << id.error().to_json().dump();
    Runtime rt{4, 1};
    FileCommandContext ctx{h.ctx.connections, h.ctx.log, {}, {}};
    ASSERT_TRUE(as_json(run(rt, sftp_list(ctx, *id, std::nullopt))));
    ASSERT_TRUE(ssh::testing::write_wait(h, *id, "exit\n"));
    ASSERT_TRUE(channel->wait_for(
        [](const std::string&, const std::vector<nlohmann::json>& messages) { return !messages.empty(); }));
    EXPECT_EQ(channel->messages().front().dump(),
              R"({"shell_ended":true,"why":"Die Sitzung auf dem Server wurde beendet"})");
    EXPECT_TRUE(ssh::connection_by_id(*h.ctx.connections, *id));
    auto again = as_json(run(rt, sftp_list(ctx, *id, std::nullopt)));
    EXPECT_TRUE(again) << again.error().message;
    auto typed = ssh::testing::write_wait(h, *id, "ls\n");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message, "Auf dieser Verbindung läuft keine Shell.");
    ssh::testing::disconnect_wait(h, *id);
    ASSERT_TRUE(channel->wait_closed());
    EXPECT_EQ(h.records("ssh", "closed").size(), 1u);
}

}  // namespace
}  // namespace velmora::transfer::testing
