// Decoded keys sign: libssh logs in with them to a real sshd on loopback.
#include <gtest/gtest.h>

#include "helpers.h"
#include "sshd_fixture.h"
#include "velmora/keys/key_files.h"
#include "velmora/keys/private_key.h"

namespace velmora::keys {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::run;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_all;

struct SessionFree {
    void operator()(ssh_session s) const noexcept {
        ssh_disconnect(s);
        ssh_free(s);
    }
};

// Public-key login as root with `key`; the server key is not checked here (the
// known-hosts tests cover that), only the signature made with the decoded key.
int login_with(const velmora::testing::SshdServer& sshd, ssh_key key) {
    std::unique_ptr<ssh_session_struct, SessionFree> session(ssh_new());
    int port = sshd.port();
    ssh_options_set(session.get(), SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(session.get(), SSH_OPTIONS_PORT, &port);
    ssh_options_set(session.get(), SSH_OPTIONS_USER, "root");
    bool no_config = false;
    ssh_options_set(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &no_config);
    if (ssh_connect(session.get()) != SSH_OK) return -100;
    return ssh_userauth_publickey(session.get(), nullptr, key);
}

struct LoginCase {
    std::string name;
    std::vector<std::string> make;  // command that writes the key to "{key}"
    std::string passphrase;
    std::vector<std::string> public_of;  // command that prints the public line of "{key}"
};

std::vector<std::string> fill(std::vector<std::string> argv, const fs::path& key, const fs::path& pass) {
    for (auto& a : argv) {
        if (a == "{key}") a = key.string();
        if (a == "{pass}") a = pass.string();
    }
    return argv;
}

TEST(KeyLogin, DecodedKeysAuthenticate) {
    auto sshd_server = velmora::testing::SshdServer::start();
    ASSERT_TRUE(sshd_server) << velmora::testing::SshdServer::last_error();
    auto& sshd = *sshd_server;
    TempDir dir;
    const std::vector<LoginCase> cases = {
        {"ppk3-ed25519",
         {"puttygen", "-q", "-t", "ed25519", "-o", "{key}", "--new-passphrase", "{pass}", "--ppk-param", "passes=2"},
         "pp words",
         {"puttygen", "{key}", "-L", "--old-passphrase", "{pass}"}},
        {"ppk2-rsa",
         {"puttygen", "-q", "-t", "rsa", "-b", "2048", "-o", "{key}", "--new-passphrase", "{pass}", "--ppk-param",
          "version=2"},
         "pp words",
         {"puttygen", "{key}", "-L", "--old-passphrase", "{pass}"}},
        {"ppk3-ecdsa",
         {"puttygen", "-q", "-t", "ecdsa", "-o", "{key}", "--new-passphrase", "{pass}"},
         "",
         {"puttygen", "{key}", "-L", "--old-passphrase", "{pass}"}},
        {"pkcs8-ed25519", {"openssl", "genpkey", "-algorithm", "ed25519", "-out", "{key}"}, "", {}},
        {"pem-rsa",
         {"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "pem words", "-f", "{key}"},
         "pem words",
         {"ssh-keygen", "-y", "-P", "pem words", "-f", "{key}"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = dir / c.name;
        auto pass = dir / (c.name + ".pass");
        write_all(pass, c.passphrase + "\n");
        auto made = run(fill(c.make, key, pass));
        ASSERT_EQ(made.status, 0) << made.err;
        auto decoded = decode_private_key(read_all(key),
                                          c.passphrase.empty() ? std::nullopt : std::optional(c.passphrase));
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        std::string line;
        if (c.public_of.empty()) {
            ssh_key pub = nullptr;
            ASSERT_EQ(ssh_pki_export_privkey_to_pubkey(decoded->key.get(), &pub), SSH_OK);
            SshKey owned(pub);
            line = public_key_line(pub, "").value();
        } else {
            auto printed = run(fill(c.public_of, key, pass));
            ASSERT_EQ(printed.status, 0) << printed.err;
            line = printed.out;
        }
        EXPECT_NE(login_with(sshd, decoded->key.get()), SSH_AUTH_SUCCESS);  // not yet authorized
        sshd.authorize(line);
        EXPECT_EQ(login_with(sshd, decoded->key.get()), SSH_AUTH_SUCCESS);
    }
}

TEST(KeyLogin, GeneratedKeyAuthenticates) {
    auto sshd_server = velmora::testing::SshdServer::start();
    ASSERT_TRUE(sshd_server) << velmora::testing::SshdServer::last_error();
    auto& sshd = *sshd_server;
    TempDir dir;
    ScopedEnv env("VELMORA_SSH_DIR", (dir / "ssh").string());
    auto made = key_generate("login", std::string("gen words"));
    ASSERT_TRUE(made.has_value()) << made.error().message;
    sshd.authorize(read_all(*made + ".pub"));
    auto decoded = decode_private_key(read_all(*made), std::string("gen words"));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(login_with(sshd, decoded->key.get()), SSH_AUTH_SUCCESS);
}

}  // namespace
}  // namespace velmora::keys
