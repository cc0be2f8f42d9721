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
// still connected: the shell channel is left as the server keeps it, and SFTP works on a
// channel of its own.
class Refusals : public ::testing::Test {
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
    Runtime rt{4, 1};
    std::unique_ptr<AsyncsshServer> server;
    ssh::testing::Harness h;
    std::shared_ptr<ssh::testing::RecordingChannel> channel;
};

TEST_F(Refusals, FileTransferOnlyServerConnectsAndItsFileManagerWorks) {
    auto id = connect("sftp-only");
    ASSERT_TRUE(id) << id.error().to_json().dump();
    FileCommandContext ctx{h.ctx.connections, h.ctx.log, {}, {}};
    auto home = as_json(run(rt, sftp_list(ctx, *id, std::nullopt)));
    ASSERT_TRUE(home) << home.error().message;
    EXPECT_EQ((*home)["path"], ::getpwnam(AsyncsshServer::user().c_str())->pw_dir);
    // Keystrokes and size changes into the refused shell harm nothing.
    EXPECT_TRUE(ssh::testing::write_wait(h, *id, "ls\n"));
    EXPECT_TRUE(ssh::testing::resize_wait(h, *id, 100, 30));
    auto again = as_json(run(rt, sftp_list(ctx, *id, std::nullopt)));
    ASSERT_TRUE(again) << again.error().message;
    // The refused shell channel is still open; the tab shows its end when the server goes.
    EXPECT_TRUE(channel->messages().empty());
    EXPECT_TRUE(ssh::connection_by_id(*h.ctx.connections, *id));
    server->stop();
    ASSERT_TRUE(channel->wait_closed());
    EXPECT_EQ(channel->messages().back()["closed"], true);
    EXPECT_FALSE(ssh::connection_by_id(*h.ctx.connections, *id));
}

TEST_F(Refusals, ServerThatClosesTheRefusedShellEndsTheTab) {
    auto id = connect("refuse-close");
    ASSERT_TRUE(id) << id.error().to_json().dump();
    ASSERT_TRUE(channel->wait_closed());
    EXPECT_EQ(channel->messages().back().dump(), R"({"closed":true,"why":"Die Sitzung auf dem Server wurde beendet"})");
    EXPECT_EQ(h.records("ssh", "connect_ok").size(), 1u);
    EXPECT_FALSE(ssh::connection_by_id(*h.ctx.connections, *id));
}

}  // namespace
}  // namespace velmora::transfer::testing
