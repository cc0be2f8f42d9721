// The SSH road against each kind of server (OpenSSH, Dropbear and the Python SSH server
// of asyncssh), written once: the
// server-key check, key and password logins, the shell (output, keystrokes, window size,
// ping, the end of a session) and remote commands. Dropbear's own cases follow.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <velmora/ssh/exec.h>

#include "dropbear_fixture.h"
#include "tinyssh_fixture.h"
#include "ssh_peer.h"
#include "ssh_harness.h"
#include "scratch_dir.h"

namespace velmora::ssh::testing {
namespace {

using velmora::testing::DropbearServer;
using velmora::testing::PeerKind;
using velmora::testing::SshPeer;
using Kind = ConnectError::Kind;

// With the default empty key path the host names no key file; the password test relies on this to
// be asked for a password.
velmora::Host peer_host(const SshPeer& peer, const std::filesystem::path& key = {}) {
    return loopback_host(peer.port(), peer.user(), key);
}

velmora::Host dropbear_host(const DropbearServer& db) { return loopback_host(db.port(), DropbearServer::user()); }

// googletest builds a new fixture object for each test and each PeerKind, so no case inherits a
// server, a connection or a harness from the one before it.
class Interop : public ::testing::TestWithParam<PeerKind> {
protected:
    void SetUp() override {
        // A null pointer means the server did not start. A fatal failure in SetUp keeps the test
        // body from running, so the tests can use db without checking it.
        db = velmora::testing::start_peer(GetParam());
        ASSERT_TRUE(db) << velmora::testing::last_peer_error(GetParam());
    }
    // Declared before h and so destroyed after it: the server is still there while the harness
    // goes away.
    std::unique_ptr<SshPeer> db;
    Harness h;
};

// Three connects share one harness, and their order matters: the first is refused, the second
// brings the trusted fingerprint and writes known_hosts, the third has only that file to rely on.
TEST_P(Interop, UnknownServerKeyIsOfferedThenTrustedAndLearned) {
    auto key = db->make_client_key("id_plain", "");
    auto req = request_for(peer_host(*db, key));
    auto first = ssh_connect(h.ctx, req);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, Kind::unknown_host);
    EXPECT_EQ(first.error().fingerprint, db->host_fingerprint());

    req.trust = first.error().fingerprint;
    auto second = ssh_connect(h.ctx, req);
    ASSERT_TRUE(second) << second.error().to_json().dump();
    const std::string learned = velmora::testing::read_file(h.data_dir / "known_hosts");
    std::istringstream fields(db->host_key_line());
    std::string type, blob;
    fields >> type >> blob;
    EXPECT_EQ(learned, "[127.0.0.1]:" + std::to_string(db->port()) + " " + type + " " + blob + "\n");

    // Without the reset the third connect could pass on the fingerprint in the request and would
    // prove nothing about the stored line.
    req.trust.reset();
    auto third = ssh_connect(h.ctx, req);
    EXPECT_TRUE(third) << third.error().to_json().dump();
}

TEST_P(Interop, ChangedServerKeyNamesTheOldOne) {
    // A second server of the same kind supplies a genuine key that differs from the one db
    // presents.
    auto other = velmora::testing::start_peer(GetParam());
    ASSERT_TRUE(other) << velmora::testing::last_peer_error(GetParam());
    {
        // The inner block closes the stream, so the line is on disk before ssh_connect reads the
        // file.
        std::ofstream kh(h.data_dir / "known_hosts");
        kh << "[127.0.0.1]:" << db->port() << " " << other->host_key_line() << "\n";
    }
    auto key = db->make_client_key("id_plain", "");
    auto r = ssh_connect(h.ctx, request_for(peer_host(*db, key)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::host_changed);
    EXPECT_EQ(r.error().fingerprint, db->host_fingerprint());
    EXPECT_EQ(r.error().old, std::vector<std::string>{other->host_fingerprint()});
}

TEST_P(Interop, KeyLoginsOfEveryKeyType) {
    for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
        SCOPED_TRACE(type);
        auto key = db->make_client_key(std::string("id_") + type, "", type);
        // A failed login is recorded without leaving the loop, so the remaining key types are
        // still tried; SCOPED_TRACE adds the type to the failure.
        auto r = connect_trusting(h, request_for(peer_host(*db, key)));
        EXPECT_TRUE(r) << r.error().to_json().dump();
    }
    // A key the server does not know is refused by name.
    auto stranger = h.data_dir / "id_stranger";
    // The key is made with ssh-keygen directly and not through make_client_key, whose keys the
    // server accepts. The empty -N gives it no passphrase, so nothing prompts.
    velmora::testing::run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", stranger.string()});
    auto refused = connect_trusting(h, request_for(peer_host(*db, stranger)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Der Server lehnt diesen Schlüssel für den Benutzer " + db->user() + " ab.");
}

// One request goes through three states: no secret, a wrong one, the right one. The "wrong" flag
// tells a first question from a repeated one, and comparing the whole JSON text also catches extra
// fields.
TEST_P(Interop, PasswordLoginAsksThenRejectsThenConnects) {
    auto req = request_for(peer_host(*db));
    auto none = connect_trusting(h, req);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_json().dump(), R"({"kind":"need_password","wrong":false})");
    req.secret = "not the password";
    auto wrong = connect_trusting(h, req);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_json().dump(), R"({"kind":"need_password","wrong":true})");
    req.secret = db->password();
    auto right = connect_trusting(h, req);
    EXPECT_TRUE(right) << right.error().to_json().dump();
}

TEST(DropbearNoPasswords, PasswordHostIsToldWhatTheServerOffers) {
    // Dropbear's -s switches password logins off, which leaves publickey as the only method. The
    // host has no key file, so neither side has a way in and the message must list what the server
    // offers.
    auto db = DropbearServer::start({.extra_args = {"-s"}});
    ASSERT_TRUE(db) << DropbearServer::last_error();
    Harness h;
    auto r = connect_trusting(h, request_for(dropbear_host(*db)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Der Server erlaubt keine Anmeldung mit Passwort (er bietet an: publickey). "
              "Trage im Host eine Schlüsseldatei ein.");
}

class InteropShell : public Interop {
protected:
    void SetUp() override {
        Interop::SetUp();
        // An ASSERT in the base SetUp only returns from that function. Without this check the next
        // line would use a null db.
        if (HasFatalFailure()) return;
        auto key = db->make_client_key("id_plain", "");
        channel = std::make_shared<RecordingChannel>();
        auto r = connect_trusting(h, request_for(peer_host(*db, key), channel));
        ASSERT_TRUE(r) << r.error().to_json().dump();
        id = *r;
    }
    // Runs a line and waits until the shell has finished it. The terminal echoes the typed text,
    // which holds "sized-$((1+1))"; only the executed echo prints "sized-2", so the wait cannot
    // match the echo of the input. Each call in a test needs its own marker, or earlier output
    // would satisfy it.
    bool run(const std::string& line, const std::string& marker) {
        if (!write_wait(h, id, line + "; echo " + marker + "-$((1+1))\n")) return false;
        return channel->wait_output(marker + "-2");
    }
    std::shared_ptr<RecordingChannel> channel;
    std::uint32_t id = 0;
};

TEST_P(InteropShell, EchoResizeAndPing) {
    ASSERT_TRUE(run("echo velmora-$((6*7))", "echoed"));
    // The same trick: the typed line contains $((6*7)), so "velmora-42" can only come from the
    // shell.
    EXPECT_NE(channel->output().find("velmora-42"), std::string::npos);
    // The call takes columns before rows, while stty prints rows first, hence "43 132" below.
    ASSERT_TRUE(resize_wait(h, id, 132, 43));
    ASSERT_TRUE(run("stty size", "sized"));
    EXPECT_NE(channel->output().find("43 132"), std::string::npos) << channel->output();
    auto ms = ping_wait(h, id);
    EXPECT_TRUE(ms) << ms.error().message;
}

// Past the keepalive interval without traffic the keepalive probes the server, and the
// page's pings follow: a server that follows the standard answers both and keeps the
// session (a probe it takes for an error would end it).
TEST_P(InteropShell, IdleSessionAndPingsStayConnected) {
    ASSERT_TRUE(run("echo before-idle", "idle"));
    // 20 s is longer than the 15 s keepalive interval, so a probe falls into the silence before
    // the first ping.
    std::this_thread::sleep_for(20s);
    for (int i = 0; i < 3; ++i) {
        auto ms = ping_wait(h, id);
        EXPECT_TRUE(ms) << ms.error().message;
    }
    // A connection that has ended is no longer found by its id, so finding it shows the session is
    // still up. The command after it shows that the shell still carries data too.
    EXPECT_TRUE(connection_by_id(*h.ctx.connections, id));
    EXPECT_TRUE(run("echo after-idle", "awake"));
    for (const auto& m : channel->messages()) EXPECT_FALSE(m.contains("closed")) << m.dump();
}

TEST_P(InteropShell, ExitClosesCleanlyAndDisconnectTearsDownOnce) {
    ASSERT_TRUE(write_wait(h, id, "exit\n"));
    ASSERT_TRUE(channel->wait_closed());
    EXPECT_EQ(channel->messages().back().dump(), R"({"closed":true,"why":"Die Sitzung auf dem Server wurde beendet"})");
    EXPECT_FALSE(connection_by_id(*h.ctx.connections, id));

    // A second shell, closed from this side.
    auto key = db->make_client_key("id_second", "");
    auto second_channel = std::make_shared<RecordingChannel>();
    auto second = connect_trusting(h, request_for(peer_host(*db, key), second_channel));
    ASSERT_TRUE(second) << second.error().to_json().dump();
    disconnect_wait(h, *second);
    ASSERT_TRUE(second_channel->wait_closed());
    // A disconnect from this side must report the end once, not once for the request and again
    // when the session goes down.
    EXPECT_EQ(second_channel->messages().size(), 1u);
    // One record for the shell that exited and one for the disconnected shell; a third would mean
    // a teardown ran twice.
    EXPECT_EQ(h.records("ssh", "closed").size(), 2u);
    EXPECT_EQ(h.ctx.connections->size(), 0u);
}

TEST_P(InteropShell, RemoteCommands) {
    // The commands run over the session that already carries the shell, not over a new login.
    auto session = (*connection_by_id(*h.ctx.connections, id))->session;
    // The exit status alone decides success, so output with exit 0 is no failure. Otherwise the
    // message is the output with outer whitespace trimmed: "  boom" and two newlines become
    // "boom", no output gives an empty message, and stdout and stderr both appear in it.
    struct Case {
        std::string command;
        std::optional<std::string> failure;  // nullopt: success
    } cases[] = {
        {"true", std::nullopt},
        {"echo hidden; exit 0", std::nullopt},
        {"exit 1", ""},
        {"printf '  boom\\n\\n'; exit 3", "boom"},
        {"echo out; echo err >&2; exit 2", "out\nerr"},
    };
    for (auto& c : cases) {
        auto r = exec_command_wait(session, c.command);
        if (!c.failure) {
            EXPECT_TRUE(r) << c.command << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.command;
            EXPECT_EQ(r.error().message, *c.failure) << c.command;
        }
    }
    // The shell still works beside them.
    EXPECT_TRUE(run("echo still-here", "alive"));
}

const auto kPeers = ::testing::Values(PeerKind::openssh, PeerKind::dropbear, PeerKind::asyncssh);
// The returned name becomes part of the test name, so it must be unique per kind and hold only
// letters, digits and underscores.
const auto kPeerName = [](const ::testing::TestParamInfo<PeerKind>& info) {
    return velmora::testing::peer_name(info.param);
};
INSTANTIATE_TEST_SUITE_P(Peers, Interop, kPeers, kPeerName);
// A derived fixture is a suite of its own and needs its own instantiation; the tests of Interop
// are not repeated in it.
INSTANTIATE_TEST_SUITE_P(Peers, InteropShell, kPeers, kPeerName);

// tinysshd answers the keepalive request with SSH_MSG_UNIMPLEMENTED, which is an answer
// (RFC 4253, section 11.4): pings succeed, one after the other, and an idle connection
// stays well past the three silent keepalive intervals that would end it.
TEST(Tinyssh, PingsAreAnsweredAndAnIdleConnectionStays) {
    auto tiny = velmora::testing::TinysshServer::start();
    ASSERT_TRUE(tiny) << velmora::testing::TinysshServer::last_error();
    Harness h;
    auto channel = std::make_shared<RecordingChannel>();
    ConnectLimits limits;
    limits.keepalive = 1s;  // the interval, shortened from 15 s
    auto id = connect_trusting(
        h,
        request_for(loopback_host(tiny->port(), velmora::testing::TinysshServer::user(), tiny->make_client_key("id")),
                    channel),
        limits);
    ASSERT_TRUE(id) << id.error().to_json().dump();
    for (int i = 0; i < 3; ++i) {
        auto ms = ping_wait(h, *id);
        ASSERT_TRUE(ms) << i << ": " << ms.error().message << " " << channel->output()
                        << (channel->messages().empty() ? "" : channel->messages().back().dump());
    }
    std::this_thread::sleep_for(8s);  // eight keepalive intervals without a byte from the page
    // Looking at the messages first, without stopping, prints the reason for a close before the
    // lookup below ends the test.
    for (const auto& m : channel->messages()) EXPECT_FALSE(m.contains("closed")) << m.dump();
    ASSERT_TRUE(connection_by_id(*h.ctx.connections, *id));
    ASSERT_TRUE(write_wait(h, *id, "echo tiny-$((2+3))\n"));
    EXPECT_TRUE(channel->wait_output("tiny-5"));
    auto ms = ping_wait(h, *id);
    EXPECT_TRUE(ms) << ms.error().message;
    disconnect_wait(h, *id);
    ASSERT_TRUE(channel->wait_closed());
}

}  // namespace
}  // namespace velmora::ssh::testing
