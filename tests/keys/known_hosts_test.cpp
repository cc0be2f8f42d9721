// The program's known-hosts file, read and written by us and checked with OpenSSH's own
// client against a real sshd on loopback.
#include <gtest/gtest.h>

#include "helpers.h"
#include "sshd_fixture.h"
#include "velmora/keys/known_hosts.h"

namespace velmora::keys {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::run;
using testing::TempDir;
using testing::trim;
using testing::write_all;

SshKey key_of(const std::string& line) {
    auto parsed = parse_public_key_line(line);
    EXPECT_TRUE(parsed.has_value()) << line;
    return parsed ? std::move(parsed->key) : nullptr;
}

SshKey fresh_key(const TempDir& dir, const std::string& name, const std::string& type = "ed25519") {
    auto path = dir / name;
    EXPECT_EQ(run({"ssh-keygen", "-q", "-t", type, "-N", "", "-f", path.string()}).status, 0);
    return key_of(trim(read_all(path.string() + ".pub")));
}

std::string fingerprint(ssh_key key) { return fingerprint_text(key).value(); }

int ssh_true(const velmora::testing::SshdServer& sshd, const fs::path& client_key, const fs::path& known_hosts) {
    return run({"ssh",
                "-F",
                "/dev/null",
                "-o",
                "UserKnownHostsFile=" + known_hosts.string(),
                "-o",
                "GlobalKnownHostsFile=/dev/null",
                "-o",
                "StrictHostKeyChecking=yes",
                "-o",
                "BatchMode=yes",
                "-o",
                "IdentitiesOnly=yes",
                "-o",
                "IdentityAgent=none",
                "-i",
                client_key.string(),
                "-p",
                std::to_string(sshd.port()),
                "root@127.0.0.1",
                "true"})
        .status;
}

TEST(KnownHostsFile, LearnedKeyIsAcceptedByOpenSsh) {
    auto sshd_server = velmora::testing::SshdServer::start();
    ASSERT_TRUE(sshd_server) << velmora::testing::SshdServer::last_error();
    const auto& sshd = *sshd_server;
    const auto client_key = sshd.make_client_key("client", "");
    TempDir data;
    auto file = data / "sub" / "known_hosts";
    auto port = static_cast<std::uint16_t>(sshd.port());
    SshKey server = key_of(sshd.host_key_line());

    // A key that is not the server's: OpenSSH refuses, so the check below is not vacuous.
    SshKey other = fresh_key(data, "other");
    auto wrong = data / "wrong_known_hosts";
    ASSERT_TRUE(learn_host_key(wrong, "127.0.0.1", port, other.get()).has_value());
    EXPECT_NE(ssh_true(sshd, client_key, wrong), 0);

    // Unknown, then trusted by fingerprint: learned into a new folder and file.
    auto first = check_server_key(file, "127.0.0.1", port, std::nullopt, server.get());
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind, HostKeyRefusal::Kind::unknown_host);
    EXPECT_EQ(first.error().fingerprint, fingerprint(server.get()));
    ASSERT_TRUE(check_server_key(file, "127.0.0.1", port, fingerprint(server.get()), server.get()).has_value());
    EXPECT_EQ(read_all(file), "[127.0.0.1]:" + std::to_string(port) + " " +
                                  sshd.host_key_line().substr(0, sshd.host_key_line().rfind(' ')) + "\n");
    EXPECT_EQ(ssh_true(sshd, client_key, file), 0);
    EXPECT_TRUE(check_server_key(file, "127.0.0.1", port, std::nullopt, server.get()).has_value());
}

TEST(KnownHostsFile, NamesAreReadByOpenSshTools) {
    TempDir data;
    auto file = data / "known_hosts";
    SshKey a = fresh_key(data, "a");
    SshKey b = fresh_key(data, "b", "ecdsa");
    ASSERT_TRUE(learn_host_key(file, "alpha.test", 22, a.get()).has_value());
    ASSERT_TRUE(learn_host_key(file, "beta.test", 2222, b.get()).has_value());
    EXPECT_TRUE(read_all(file).starts_with("alpha.test ssh-ed25519 "));
    EXPECT_EQ(run({"ssh-keygen", "-F", "alpha.test", "-f", file.string()}).status, 0);
    EXPECT_EQ(run({"ssh-keygen", "-F", "[beta.test]:2222", "-f", file.string()}).status, 0);

    // Hashed by ssh-keygen -H: still found by name and port, and only there.
    ASSERT_EQ(run({"ssh-keygen", "-H", "-f", file.string()}).status, 0);
    ASSERT_TRUE(read_all(file).starts_with("|1|"));
    auto found_a = known_host_keys(file, "alpha.test", 22);
    ASSERT_TRUE(found_a.has_value());
    ASSERT_EQ(found_a->size(), 1u);
    EXPECT_TRUE(same_public_key(found_a->front().key.get(), a.get()));
    EXPECT_EQ(found_a->front().type, "ssh-ed25519");
    auto found_b = known_host_keys(file, "beta.test", 2222);
    ASSERT_EQ(found_b->size(), 1u);
    EXPECT_EQ(found_b->front().type, "ecdsa-sha2-nistp256");
    EXPECT_TRUE(known_host_keys(file, "Beta.test", 2222)->empty());  // no lower-casing
    EXPECT_TRUE(known_host_keys(file, "alpha.test", 2222)->empty());
}

TEST(KnownHostsFile, CheckVerdicts) {
    TempDir data;
    auto file = data / "known_hosts";
    SshKey recorded = fresh_key(data, "recorded");
    SshKey offered = fresh_key(data, "offered", "ecdsa");
    ASSERT_TRUE(learn_host_key(file, "h", 22, recorded.get()).has_value());

    auto other_trust = check_server_key(file, "h", 2222, std::string("SHA256:nope"), offered.get());
    EXPECT_EQ(other_trust.error().kind, HostKeyRefusal::Kind::unknown_host);

    // Another algorithm recorded: changed, also when trust names the new key.
    auto changed = check_server_key(file, "h", 22, fingerprint(offered.get()), offered.get());
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().kind, HostKeyRefusal::Kind::host_changed);
    EXPECT_EQ(changed.error().fingerprint, fingerprint(offered.get()));
    EXPECT_EQ(changed.error().old, std::vector<std::string>{fingerprint(recorded.get())});
    EXPECT_EQ(read_all(file).find("ecdsa"), std::string::npos);

    // A line for "[h]:22" does not name the server on port 22.
    write_all(file, "[h]:22 " + *public_key_line(recorded.get(), ""));
    EXPECT_EQ(check_server_key(file, "h", 22, std::nullopt, recorded.get()).error().kind,
              HostKeyRefusal::Kind::unknown_host);

    // Learning after a last line without a line feed adds one first.
    ASSERT_TRUE(check_server_key(file, "h", 22, fingerprint(recorded.get()), recorded.get()).has_value());
    auto lines = read_all(file);
    EXPECT_EQ(lines,
              "[h]:22 " + *public_key_line(recorded.get(), "") + "\nh " + *public_key_line(recorded.get(), "") + "\n");

    // An empty file gets no leading line feed.
    write_all(file, "");
    ASSERT_TRUE(learn_host_key(file, "h", 22, recorded.get()).has_value());
    EXPECT_EQ(read_all(file), "h " + *public_key_line(recorded.get(), "") + "\n");

    // Certificates are refused.
    ASSERT_EQ(run({"ssh-keygen", "-q", "-s", (data / "recorded").string(), "-I", "id", "-h", "-n", "h",
                   (data / "offered.pub").string()})
                  .status,
              0);
    ssh_key cert = nullptr;
    ASSERT_EQ(ssh_pki_import_cert_file((data / "offered-cert.pub").c_str(), &cert), SSH_OK);
    SshKey owned(cert);
    auto refused = check_server_key(file, "h", 22, std::nullopt, cert);
    EXPECT_EQ(refused.error().kind, HostKeyRefusal::Kind::other);
    EXPECT_EQ(refused.error().message,
              "Der Server weist sich mit einem Zertifikat aus. Das wird noch nicht unterstützt.");
}

TEST(KnownHostsFile, LookupFailures) {
    TempDir data;
    auto file = data / "known_hosts";
    SshKey key = fresh_key(data, "k");
    EXPECT_TRUE(known_host_keys(file, "h", 22)->empty());  // missing file
    write_all(file, "other ssh-ed25519 AAAAnot-base64!\nh " + *public_key_line(key.get(), "") + "\n");
    EXPECT_EQ(known_host_keys(file, "h", 22)->size(), 1u);  // a bad line for another server
    write_all(file, "h ssh-ed25519 AAAAnot-base64!\n");
    EXPECT_FALSE(known_host_keys(file, "h", 22).has_value());
    auto refused = check_server_key(file, "h", 22, std::nullopt, key.get());
    EXPECT_TRUE(refused.error().message.starts_with("Known-Hosts-Datei nicht lesbar: ")) << refused.error().message;
    write_all(file, "h\xff ssh-ed25519 AAAA\n");
    EXPECT_FALSE(known_host_keys(file, "h", 22).has_value());
    EXPECT_TRUE(known_hosts_list(file).error().message.starts_with("Known-Hosts-Datei nicht lesbar: "));
}

TEST(KnownHostsFile, ListAndRemove) {
    TempDir data;
    auto file = data / "known_hosts";
    EXPECT_TRUE(known_hosts_list(file)->empty());
    EXPECT_TRUE(known_host_remove(file, "a", 22).has_value());
    EXPECT_FALSE(fs::exists(file));

    SshKey key = fresh_key(data, "k");
    std::string line = *public_key_line(key.get(), "");
    std::string fp = fingerprint(key.get());
    write_all(file,
              "# comment\r\n"
              "a " +
                  line +
                  "\r\n"
                  "b,a " +
                  line +
                  " with comment\r\n"
                  "ab " +
                  line +
                  "\r\n"
                  "[a]:2222 " +
                  line +
                  "\r\n"
                  "[a]:x " +
                  line +
                  "\r\n"
                  "a,b " +
                  line +
                  "\r\n"
                  "@revoked c " +
                  line +
                  "\r\n"
                  "\r\n"
                  "broken ssh-ed25519\r\n"
                  "[a]:+80 " +
                  line);
    auto listed = known_hosts_list(file);
    ASSERT_TRUE(listed.has_value());
    std::vector<KnownHostEntry> expected = {
        {"a", 22, "ED25519", fp},   {"b,a", 22, "ED25519", fp}, {"ab", 22, "ED25519", fp},
        {"a", 2222, "ED25519", fp}, {"a,b", 22, "ED25519", fp}, {"@revoked c", 22, "ED25519", fp},
        {"a", 80, "ED25519", fp},
    };
    EXPECT_EQ(*listed, expected);
    EXPECT_EQ(to_json(expected[3]).dump(),
              "{\"address\":\"a\",\"port\":2222,\"kind\":\"ED25519\",\"fingerprint\":\"" + fp + "\"}");

    ASSERT_TRUE(known_host_remove(file, "a", 22).has_value());
    EXPECT_EQ(read_all(file),
              "# comment\n"
              "ab " +
                  line +
                  "\n"
                  "[a]:2222 " +
                  line +
                  "\n"
                  "[a]:x " +
                  line +
                  "\n"
                  "@revoked c " +
                  line +
                  "\n"
                  "\n"
                  "broken ssh-ed25519\n"
                  "[a]:+80 " +
                  line + "\n");
    ASSERT_TRUE(known_host_remove(file, "a", 2222).has_value());
    EXPECT_EQ(read_all(file).find("[a]:2222"), std::string::npos);

    // Nothing matches: the file is still rewritten with line feeds.
    write_all(file, "z " + line + "\r\n");
    ASSERT_TRUE(known_host_remove(file, "a", 22).has_value());
    EXPECT_EQ(read_all(file), "z " + line + "\n");
}

}  // namespace
}  // namespace velmora::keys
