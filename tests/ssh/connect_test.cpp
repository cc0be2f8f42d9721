// ssh_connect against a real sshd: the server-key check and trust decision, the three
// ways of logging in with their prompts, remembered secrets, and the failure texts.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <velmora/platform/credential_store.h>

#include "ssh_harness.h"
#include "scratch_dir.h"
#include "silent_peer.h"

namespace velmora::ssh::testing {
namespace {

using velmora::testing::SshdServer;
using Kind = ConnectError::Kind;

using velmora::testing::read_file;

// Runs ssh_connect against local servers and compares the result, the log records and the stored
// state with what is expected. A test builds a request from a key host or a password host, then
// connects through connect_trusting where an unrecorded server key is not the point, or through
// ssh_connect where the trust step, an early failure or an already recorded key is. The
// known_hosts file, the remembered secrets, the connections and the log all belong to the harness
// and carry over from one connect to the next within a test, so the order of the steps matters.
class Connect : public ::testing::Test {
protected:
    // A failed assertion here makes GoogleTest skip the test body, so the tests can use sshd
    // without checking it.
    void SetUp() override {
        sshd = SshdServer::start();
        ASSERT_TRUE(sshd) << SshdServer::last_error();
    }
    // Declared before the harness and therefore destroyed after it: the server object outlives the
    // context that holds the connections.
    std::unique_ptr<SshdServer> sshd;
    Harness h;
};

// Walks one request through no trust, wrong trust, right trust and no trust again, with
// known_hosts checked in between.
TEST_F(Connect, UnknownServerKeyIsOfferedThenTrustedAndLearned) {
    auto key = sshd->make_client_key("id_plain", "");
    auto req = request_for(key_host(*sshd, key));

    auto first = ssh_connect(h.ctx, req);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, Kind::unknown_host);
    EXPECT_EQ(first.error().fingerprint, sshd->host_fingerprint());
    EXPECT_EQ(first.error().to_json().dump(),
              R"({"fingerprint":")" + sshd->host_fingerprint() + R"(","kind":"unknown_host"})");
    // An offered key must not be written down before the user has agreed to it.
    EXPECT_FALSE(std::filesystem::exists(h.data_dir / "known_hosts"));

    auto other = req;
    // Trust is bound to a fingerprint: a different one counts as no trust, and the key is offered
    // again instead of being learned.
    other.trust = "SHA256:somethingelse";
    auto second = ssh_connect(h.ctx, other);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, Kind::unknown_host);

    req.trust = first.error().fingerprint;
    auto third = ssh_connect(h.ctx, req);
    ASSERT_TRUE(third) << third.error().to_json().dump();
    EXPECT_EQ(*third, 1u);  // failed attempts consume no id
    auto learned = read_file(h.data_dir / "known_hosts");
    // Only the first two fields, key type and key data, are kept for the comparison, so a trailing
    // comment in the host key line does not matter.
    std::istringstream fields(sshd->host_key_line());
    std::string type, blob;
    fields >> type >> blob;
    const auto type_and_key = type + " " + blob;
    // The port is not 22, so the entry has the bracketed form "[address]:port" that OpenSSH uses
    // for such ports.
    EXPECT_EQ(learned, "[127.0.0.1]:" + std::to_string(sshd->port()) + " " + type_and_key + "\n");

    // Known now: no trust needed.
    req.trust.reset();
    auto fourth = ssh_connect(h.ctx, req);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(*fourth, 2u);
    // The connection knows whom it reaches: the host as connected to, and the key the
    // server proved itself with.
    const auto connection = h.ctx.connections->find(*fourth);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->server, (ServerIdentity{"127.0.0.1", sshd->port(), req.host.user, sshd->host_fingerprint()}));
    // Four connects were made: the first two failed on trust, the last two succeeded.
    EXPECT_EQ(h.records("ssh", "connect_err").size(), 2u);
    EXPECT_EQ(h.records("ssh", "connect_ok").size(), 2u);
}

TEST_F(Connect, RsaServerKeyIsTrustedAndPresentedAgain) {
    // This test needs its own server, as the fixture's is started without asking for an RSA host
    // key.
    auto rsa = SshdServer::start({.host_key_type = "rsa"});
    ASSERT_TRUE(rsa) << SshdServer::last_error();
    auto key = rsa->make_client_key("id_rsa_client", "", "rsa");
    auto req = request_for(key_host(*rsa, key));
    auto first = connect_trusting(h, req);
    ASSERT_TRUE(first) << first.error().to_json().dump();
    // The spaces on both sides make this match the key type field of the entry, not a part of some
    // other text.
    EXPECT_NE(read_file(h.data_dir / "known_hosts").find(" ssh-rsa "), std::string::npos);
    auto again = ssh_connect(h.ctx, req);  // the recorded RSA key is accepted as it is
    ASSERT_TRUE(again) << again.error().to_json().dump();
}

TEST_F(Connect, RecordedRsaKeyIsPreferredOverTheServersOtherKeys) {
    // The server holds an Ed25519 and an RSA key and no longer signs with SHA-1; only the
    // RSA key is recorded. The connect must ask for RSA (with SHA-2), not see a "change".
    auto rsa_key = h.data_dir / "second_hostkey_rsa";
    // The key pair is made without a passphrase, since sshd has to load it unattended.
    ASSERT_EQ(
        velmora::testing::run_command({"ssh-keygen", "-q", "-t", "rsa", "-N", "", "-C", "", "-f", rsa_key.string()}),
        0);
    // The extra HostKey line gives the server the second key; the recorded one is the RSA key
    // alone.
    auto both = SshdServer::start({.extra_config = {"HostKey " + rsa_key.string()}});
    ASSERT_TRUE(both) << SshdServer::last_error();
    {
        // The block closes the stream, so the entry is on disk before ssh_connect reads the file.
        std::ofstream kh(h.data_dir / "known_hosts");
        kh << "[127.0.0.1]:" << both->port() << " " << read_file(rsa_key.string() + ".pub");
    }
    auto key = both->make_client_key("id_plain", "");
    // No trust is given, so a connect that settled on the Ed25519 key would come back with an
    // error instead of an id.
    auto r = ssh_connect(h.ctx, request_for(key_host(*both, key)));
    ASSERT_TRUE(r) << r.error().to_json().dump();
}

// A second server is started only to supply a genuine host key that differs from the one sshd
// presents.
TEST_F(Connect, ChangedServerKeyNamesTheOldOne) {
    auto other = SshdServer::start();
    ASSERT_TRUE(other);
    {
        // The other server's key is recorded under sshd's port; under its own port it would leave
        // sshd merely unknown, not changed.
        std::ofstream kh(h.data_dir / "known_hosts");
        auto line = other->host_key_line();
        kh << "[127.0.0.1]:" << sshd->port() << " " << line << "\n";
    }
    auto key = sshd->make_client_key("id_plain", "");
    auto req = request_for(key_host(*sshd, key));
    req.trust = sshd->host_fingerprint();  // plays no part when keys are recorded
    auto r = ssh_connect(h.ctx, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::host_changed);
    EXPECT_EQ(r.error().fingerprint, sshd->host_fingerprint());
    // The error carries both sides: the fingerprint presented now, and in a list those that were
    // recorded for this address and port.
    EXPECT_EQ(r.error().old, std::vector<std::string>{other->host_fingerprint()});
    auto err = h.records("ssh", "connect_err");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0]["data"]["kind"], "host_changed");
}

// The same request is sent without a passphrase, with a wrong one, with the right one and again
// without; the last can succeed only through what the third left in memory.
TEST_F(Connect, ProtectedKeyAsksForItsPassphrase) {
    auto key = sshd->make_client_key("id_protected", "open sesame");
    auto req = request_for(key_host(*sshd, key));

    auto none = connect_trusting(h, req);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_json().dump(), R"({"kind":"need_passphrase","wrong":false})");
    auto prompts = h.records("ssh", "auth_prompt");
    // Just one prompt is logged, although the server key also had to be trusted on the way.
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0]["data"], (nlohmann::json{{"kind", "passphrase"}, {"wrong", false}}));

    req.secret = "wrong one";
    auto wrong = connect_trusting(h, req);
    ASSERT_FALSE(wrong);
    // "wrong" is true because the rejected passphrase came with the request itself.
    EXPECT_EQ(wrong.error().to_json().dump(), R"({"kind":"need_passphrase","wrong":true})");
    // The log tells a wrong passphrase from a missing one by its kind, while the answer to the
    // caller keeps need_passphrase and sets the flag.
    EXPECT_EQ(h.records("ssh", "connect_err").back()["data"]["kind"], "wrong_passphrase");
    EXPECT_FALSE(h.ctx.secrets->in_memory(key.string()));  // a wrong secret is not kept

    req.secret = "open sesame";
    auto right = connect_trusting(h, req);
    ASSERT_TRUE(right) << right.error().to_json().dump();

    // Remembered in memory under the key path: the next connect needs no prompt.
    EXPECT_EQ(h.ctx.secrets->in_memory(key.string()), "open sesame");
    req.secret.reset();
    auto again = ssh_connect(h.ctx, req);
    ASSERT_TRUE(again) << again.error().to_json().dump();
}

TEST_F(Connect, RememberedPassphraseThatNoLongerFitsIsForgotten) {
    auto key = sshd->make_client_key("id_protected", "new one");
    // Memory is seeded with a passphrase that does not open the key, as if the key had been given
    // a new one since.
    h.ctx.secrets->remember(key.string(), "old one", false);
    auto r = connect_trusting(h, request_for(key_host(*sshd, key)));
    ASSERT_FALSE(r);
    // A remembered passphrase was tried and failed, yet "wrong" stays false: this request carried
    // no input that could be called wrong.
    EXPECT_EQ(r.error().to_json().dump(), R"({"kind":"need_passphrase","wrong":false})");
    // If the stale entry stayed, later connects would go on trying it.
    EXPECT_FALSE(h.ctx.secrets->in_memory(key.string()));
}

TEST_F(Connect, PasswordLoginAsksThenAcceptsTheRightPassword) {
    const auto& user = SshdServer::password_user();
    auto req = request_for(password_host(*sshd));

    auto none = connect_trusting(h, req);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_json().dump(), R"({"kind":"need_password","wrong":false})");

    req.secret = "not the password";
    auto wrong = connect_trusting(h, req);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_json().dump(), R"({"kind":"need_password","wrong":true})");
    EXPECT_EQ(h.records("ssh", "connect_err").back()["data"]["kind"], "wrong_password");

    req.secret = user.password;
    auto right = connect_trusting(h, req);
    ASSERT_TRUE(right) << right.error().to_json().dump();
    // Passwords are remembered per account, as user@address:port, whereas a passphrase is
    // remembered under the path of its key file.
    const auto account = user.name + "@127.0.0.1:" + std::to_string(sshd->port());
    EXPECT_EQ(h.ctx.secrets->in_memory(account), user.password);

    req.secret.reset();  // the remembered password is used
    auto again = ssh_connect(h.ctx, req);
    ASSERT_TRUE(again) << again.error().to_json().dump();
}

// "Remember" ticked while no Secret Service answers: the login goes on with the secret kept
// in memory, and the connection's channel carries one notice with the keyring's reason,
// ahead of the shell's output. Not ticked, nothing is said.
TEST_F(Connect, ASecretTheKeyringDoesNotTakeIsNotedOnce) {
    const char* old_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // after setenv.
    const std::optional<std::string> saved_bus = old_bus ? std::optional<std::string>(old_bus) : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-bus", 1);
    // The store is made after the bus address was replaced, so it cannot pick up the real session
    // bus of the machine running the tests.
    h.ctx.secrets = std::make_shared<secrets::Secrets>(platform::make_secret_service_store());
    const auto& user = SshdServer::password_user();
    const auto account = user.name + "@127.0.0.1:" + std::to_string(sshd->port());
    const std::string notice =
        "Nicht im Schlüsselbund gespeichert: Velmora behält die Eingabe nur bis zum Beenden "
        "und fragt beim nächsten Start wieder. Grund: ";
    // The channel also records other messages, some of which may not be objects, so the type is
    // checked before the "notice" field is looked up.
    auto notices = [](const RecordingChannel& channel) {
        std::vector<std::string> out;
        for (const auto& m : channel.messages())
            if (m.is_object() && m.contains("notice")) out.push_back(m["notice"].get<std::string>());
        return out;
    };

    auto ticked = std::make_shared<RecordingChannel>();
    auto req = request_for(password_host(*sshd), ticked);
    req.secret = user.password;
    req.remember = true;
    auto first = connect_trusting(h, req);
    ASSERT_TRUE(first) << first.error().to_json().dump();
    auto said = notices(*ticked);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], notice + "Es antwortet kein Secret Service.");
    // The refusal by the keyring must not lose the password: it is still held in memory for this
    // run.
    EXPECT_EQ(h.ctx.secrets->in_memory(account), user.password);
    ASSERT_TRUE(write_wait(h, *first, "echo shell-after-notice\n"));
    EXPECT_TRUE(ticked->wait_output("shell-after-notice"));
    // Counted again after shell output has arrived, so a notice repeated later than the login
    // would be caught too.
    EXPECT_EQ(notices(*ticked).size(), 1u);

    // The server key is known by now, so a plain ssh_connect is enough; the secret is passed again
    // but "remember" is left alone.
    auto unticked = std::make_shared<RecordingChannel>();
    auto plain = request_for(password_host(*sshd), unticked);
    plain.secret = user.password;
    auto second = ssh_connect(h.ctx, plain);
    ASSERT_TRUE(second) << second.error().to_json().dump();
    EXPECT_TRUE(notices(*unticked).empty());

    // The environment belongs to the whole process, so later tests would otherwise inherit the
    // dead address. A variable that was absent before is removed again, not set to something.
    if (saved_bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST_F(Connect, PasswordRefusedByServerConfigurationNamesTheMethods) {
    auto keyonly = SshdServer::start({.extra_config = {"PasswordAuthentication no"}});
    ASSERT_TRUE(keyonly);
    // The request has no password, yet the expected result is a failure and not need_password: the
    // user must not be asked for something the server will not take.
    auto r = connect_trusting(h, request_for(password_host(*keyonly)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::other) << r.error().to_json().dump();
    EXPECT_EQ(r.error().message,
              "Der Server erlaubt keine Anmeldung mit Passwort (er bietet an: publickey). "
              "Trage im Host eine Schlüsseldatei ein.");
}

TEST_F(Connect, KeyRefusedForUser) {
    // The key is valid and readable but not authorized on the server, so the refusal comes from
    // the server and not from the key file check.
    auto key = sshd->make_client_key("id_stranger", "", "ed25519", /*authorized=*/false);
    auto host = key_host(*sshd, key);
    auto r = connect_trusting(h, request_for(host));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Der Server lehnt diesen Schlüssel für den Benutzer " + host.user + " ab.");
}

// The server key is unknown and no trust is given, so an unknown_host result would show that the
// server was contacted before the key file was checked.
TEST_F(Connect, KeyFileProblemsAreReportedBeforeAnyTraffic) {
    auto key = sshd->make_client_key("id_plain", "");
    struct Case {
        std::string key_path;
        std::string message;
    } cases[] = {
        {key.string() + ".pub", key.string() + ".pub ist der öffentliche Schlüssel. Wähle die "
                                               "gleichnamige Datei ohne „.pub“."},
        {(h.data_dir / "missing").string(),
         "Die Schlüsseldatei " + (h.data_dir / "missing").string() + " gibt es nicht."},
    };
    for (auto& c : cases) {
        auto host = key_host(*sshd, key);
        host.key_path = c.key_path;
        auto r = ssh_connect(h.ctx, request_for(host));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_json(), (nlohmann::json{{"kind", "other"}, {"message", c.message}}));
    }
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the connect reads it.
    std::ofstream(h.data_dir / "garbage") << "not a key\n";
    auto host = key_host(*sshd, key);
    host.key_path = (h.data_dir / "garbage").string();
    auto r = ssh_connect(h.ctx, request_for(host));
    ASSERT_FALSE(r);
    // Only the start of the text is compared; what follows it is left open here.
    EXPECT_TRUE(r.error().message.starts_with(host.key_path + " ist kein privater Schlüssel")) << r.error().message;
    EXPECT_FALSE(std::filesystem::exists(h.data_dir / "known_hosts"));
}

TEST_F(Connect, NetworkFailuresHaveTheirTexts) {
    // The kernel completes TCP connections for a listening socket even when nobody accepts them,
    // so this connect gets through and then waits for an SSH greeting that never comes.
    auto silent = velmora::testing::listen_on_loopback(4);  // never accepts
    const std::uint16_t silent_port = silent.port;
    // Nothing listens there any more.
    const std::uint16_t closed_port = velmora::testing::listen_on_loopback(4).port;

    struct Case {
        std::string address;
        std::uint16_t port;
        std::string message;
    } cases[] = {
        {"127.0.0.1 x", 22, "„127.0.0.1 x“ ist keine gültige Server-Adresse."},
        {"127.0.0.1", closed_port,
         "127.0.0.1 nimmt auf Port " + std::to_string(closed_port) +
             " keine Verbindung an. Läuft dort ein SSH-Server?"},
        {"no-such-host.invalid", 22, "Der Name no-such-host.invalid lässt sich nicht auflösen. Tippfehler?"},
        {"127.0.0.1", silent_port, "127.0.0.1 antwortet nicht (Zeitüberschreitung)."},
    };
    for (auto& c : cases) {
        // A password host involves no key file, so no key file problem can come ahead of the
        // network failure; only address and port are replaced.
        auto host = password_host(*sshd);
        host.address = c.address;
        host.port = c.port;
        // No limits are passed, so the default ones decide how long the silent case takes.
        auto r = ssh_connect(h.ctx, request_for(host));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        // The log gives these failures the kind "error", whereas the result itself uses
        // ConnectError's "other".
        EXPECT_EQ(h.records("ssh", "connect_err").back()["data"]["kind"], "error");
    }
    // The listening socket has to stay open through the loop: closed earlier, its port would
    // refuse the connection instead of timing out.
    silent.fd.reset();
    EXPECT_EQ(h.ctx.connections->size(), 0u);
}

TEST_F(Connect, LogNamesTheHostOnlyByItsReference) {
    auto key = sshd->make_client_key("id_plain", "");
    auto req = request_for(key_host(*sshd, key));
    req.tab_key = 5;
    req.cols = 120;
    req.rows = 40;
    auto id = connect_trusting(h, req);
    ASSERT_TRUE(id);
    EXPECT_EQ(h.ctx.tab_connections->get(5), *id);
    // The reference is computed from the same host, so the log can be matched to it without
    // containing its address.
    auto ref = secrets::host_ref(req.host);
    auto ok = h.records("ssh", "connect_ok");
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0]["conn"], *id);
    EXPECT_EQ(ok[0]["tab"], 5);
    EXPECT_EQ(ok[0]["data"]["host"], ref);
    EXPECT_EQ(ok[0]["data"]["cols"], 120);
    auto start = h.records("ssh", "connect_start");
    // The one connect_trusting call above leaves two starts but a single connect_ok, because the
    // server key was unknown at first.
    ASSERT_EQ(start.size(), 2u);
    EXPECT_EQ(start[0]["data"]["auth"], "key");
    for (auto& r : h.log_records()) {
        auto text = r.dump();
        // The key path may not occur anywhere in a record. The address is searched with its
        // quotes, so it is found only as a complete JSON string.
        EXPECT_EQ(text.find(key.string()), std::string::npos) << text;
        EXPECT_EQ(text.find("\"127.0.0.1\""), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace velmora::ssh::testing
