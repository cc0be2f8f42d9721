// The key commands on a real folder, checked against ssh-keygen.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "helpers.h"
#include "velmora/keys/key_files.h"
#include "velmora/keys/private_key.h"
#include "velmora/keys/ssh_dir.h"

namespace velmora::keys {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::run;
using testing::ScopedEnv;
using testing::TempDir;
using testing::trim;
using testing::write_all;

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

void keygen(const fs::path& path, const std::string& type, const std::string& format, const std::string& pass) {
    fs::create_directories(path.parent_path());
    std::vector<std::string> args = {"ssh-keygen", "-q", "-t", type, "-m", format,
                                     "-N",         pass, "-C", "c",  "-f", path.string()};
    ASSERT_EQ(run(args).status, 0);
}

velmora::Host host(std::string name, std::string key_path) {
    velmora::Host h;
    h.name = std::move(name);
    h.address = "127.0.0.1";
    h.user = "u";
    h.key_path = std::move(key_path);
    return h;
}

class KeyFolder : public ::testing::Test {
protected:
    TempDir home;
    fs::path ssh = home / ".ssh";
    ScopedEnv home_env{"HOME", home.path().string()};
    ScopedEnv dir_env{"VELMORA_SSH_DIR", std::nullopt};
};

TEST_F(KeyFolder, GeneratedProtectedKeyOpensWithSshKeygen) {
    auto made = key_generate("  work-key  ", std::string("correct horse"));
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(*made, (ssh / "work-key").string());
    EXPECT_EQ(mode_of(ssh), 0700u);
    EXPECT_EQ(mode_of(*made), 0600u);

    std::string pub = read_all(*made + ".pub");
    EXPECT_TRUE(pub.starts_with("ssh-ed25519 "));
    EXPECT_TRUE(pub.ends_with(" work-key\n"));
    auto printed = run({"ssh-keygen", "-y", "-P", "correct horse", "-f", *made});
    ASSERT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(trim(printed.out), trim(pub));
    EXPECT_NE(run({"ssh-keygen", "-y", "-P", "wrong", "-f", *made}).status, 0);

    // The private text: 70-column Base64 lines in the OpenSSH armour, aes256-ctr and bcrypt.
    std::string text = read_all(*made);
    EXPECT_TRUE(text.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    auto first_line_end = text.find('\n', 36);
    EXPECT_EQ(first_line_end - 36, 70u);
    auto info = load_key_file(*made);
    EXPECT_TRUE(info.encrypted);
    ASSERT_TRUE(info.public_key);

    auto decoded = decode_private_key(text, std::string("correct horse"));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(decode_private_key(text, std::nullopt).error().kind, DecodeError::Kind::encrypted);
}

TEST_F(KeyFolder, GeneratedPlainKeyAndFingerprintsMatchSshKeygen) {
    for (const std::optional<std::string>& pass : {std::optional<std::string>(), std::optional<std::string>("")}) {
        std::string name = pass ? "plain-empty" : "plain-none";
        auto made = key_generate(name, pass);
        ASSERT_TRUE(made.has_value()) << made.error().message;
        auto printed = run({"ssh-keygen", "-y", "-P", "", "-f", *made});
        ASSERT_EQ(printed.status, 0) << printed.err;
        EXPECT_EQ(trim(printed.out), trim(read_all(*made + ".pub")));
        EXPECT_FALSE(load_key_file(*made).encrypted);
        EXPECT_EQ(load_key_file(*made).comment, name);
    }
    keygen(ssh / "ecdsa_pem", "ecdsa", "PEM", "");
    keygen(ssh / "rsa_pkcs8", "rsa", "PKCS8", "");
    auto listed = keys_list({});
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 4u);
    for (const auto& info : *listed) {
        auto shown = run({"ssh-keygen", "-lf", info.path + ".pub"});
        ASSERT_EQ(shown.status, 0);
        auto first = shown.out.find(' ');
        EXPECT_EQ(info.fingerprint, shown.out.substr(first + 1, shown.out.find(' ', first + 1) - first - 1))
            << info.path;
    }
    EXPECT_EQ((*listed)[0].kind, "ECDSA");
    EXPECT_EQ((*listed)[1].kind, "ED25519");
    EXPECT_EQ((*listed)[3].kind, "RSA");
}

TEST_F(KeyFolder, GenerateRefusesBadNames) {
    const std::string chars = "Der Name darf nur Buchstaben, Ziffern, Punkt, Binde- und Unterstrich enthalten.";
    struct Case {
        std::string name;
        std::string error;
    } cases[] = {
        {"", chars},
        {"   ", chars},
        {".hidden", chars},
        {"my key", chars},
        {"schlüssel", chars},
        {"a/b", chars},
        {"id.pub", "„id.pub“ ist als Name für einen Schlüssel nicht erlaubt."},
        {" config ", "„config“ ist als Name für einen Schlüssel nicht erlaubt."},
        {"known_hosts", "„known_hosts“ ist als Name für einen Schlüssel nicht erlaubt."},
        {"authorized_keys", "„authorized_keys“ ist als Name für einen Schlüssel nicht erlaubt."},
    };
    for (const auto& c : cases) {
        auto made = key_generate(c.name, std::nullopt);
        ASSERT_FALSE(made.has_value()) << c.name;
        EXPECT_EQ(made.error().message, c.error) << c.name;
    }
    EXPECT_FALSE(fs::exists(ssh));

    // "CONFIG" passes the name rules and stops only at an existing file.
    fs::create_directories(ssh);
    write_all(ssh / "CONFIG", "x");
    auto upper = key_generate("CONFIG", std::nullopt);
    ASSERT_FALSE(upper.has_value());
    EXPECT_EQ(upper.error().message,
              (ssh / "CONFIG").string() + " oder die .pub-Datei dazu gibt es schon. Wähle einen anderen Namen.");
}

TEST_F(KeyFolder, GenerateNeverOverwrites) {
    fs::create_directories(ssh);
    write_all(ssh / "taken.pub", "keep me");
    auto made = key_generate("taken", std::nullopt);
    ASSERT_FALSE(made.has_value());
    EXPECT_FALSE(fs::exists(ssh / "taken"));
    EXPECT_EQ(read_all(ssh / "taken.pub"), "keep me");

    // A dangling link under the name counts as existing and is never followed.
    fs::create_symlink(home / "elsewhere", ssh / "linked");
    EXPECT_FALSE(key_generate("linked", std::nullopt).has_value());
    EXPECT_FALSE(fs::exists(home / "elsewhere"));
}

TEST_F(KeyFolder, ListShowsPrivateKeysInByteOrderThenHostKeys) {
    EXPECT_EQ(keys_list({})->size(), 0u);  // no folder, no hosts
    auto outside = home / "outside_key";
    keygen(outside, "ed25519", "RFC4716", "");
    auto listed = keys_list({host("h1", outside.string()), host("h2", (home / "missing").string())});
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].hosts, std::vector<std::string>{"h1"});
    EXPECT_EQ((*listed)[1].kind, "");
    EXPECT_EQ((*listed)[1].fingerprint, "");
    EXPECT_FALSE((*listed)[1].encrypted);

    keygen(ssh / "id_ed25519", "ed25519", "RFC4716", "");
    keygen(ssh / "akey", "ecdsa", "RFC4716", "locked words");
    keygen(ssh / "Zkey", "ecdsa", "PEM", "locked words");
    fs::remove(ssh / "Zkey.pub");
    for (const char* other : {"config", "known_hosts", "authorized_keys"}) write_all(ssh / other, "Host x\n  User y\n");
    fs::create_directories(ssh / "folder");

    std::vector<velmora::Host> hosts = {host("tilde", "~/.ssh/id_ed25519"),
                                        host("upper", (ssh / "ID_ED25519").string()), host("out1", outside.string()),
                                        host("out2", outside.string())};
    listed = keys_list(hosts);
    ASSERT_TRUE(listed.has_value());
    std::vector<std::string> names;
    for (const auto& info : *listed) names.push_back(info.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Zkey", "akey", "id_ed25519", "outside_key"}));
    EXPECT_EQ((*listed)[0].fingerprint, "");  // protected PEM without ".pub"
    EXPECT_TRUE((*listed)[0].encrypted);
    EXPECT_EQ((*listed)[1].kind, "ECDSA");  // protected OpenSSH key: public half from the file
    EXPECT_TRUE((*listed)[1].encrypted);
    EXPECT_EQ((*listed)[2].hosts, (std::vector<std::string>{"tilde", "upper"}));
    EXPECT_EQ((*listed)[3].hosts, (std::vector<std::string>{"out1", "out2"}));
    EXPECT_EQ(to_json((*listed)[2]).dump().substr(0, 9), "{\"path\":\"");
}

TEST_F(KeyFolder, RecognisingKeyFiles) {
    fs::create_directories(ssh);
    write_all(ssh / "config", "Host a\n");
    write_all(ssh / "short", "-----BEGIN");
    write_all(ssh / "pem", "-----BEGIN RSA PRIVATE KEY-----\nxyz");
    write_all(ssh / "ppk", "PuTTY-User-Key-File-3: ssh-ed25519\n");
    write_all(ssh / "notes.txt", "just some words, nothing else");
    write_all(ssh / "pub_only.pub", "ssh-ed25519 AAAA");
    write_all(ssh / "with_pub", "anything");
    write_all(ssh / "with_pub.pub", "anything");
    EXPECT_FALSE(is_private_key_file(ssh / "config"));
    EXPECT_FALSE(is_private_key_file(ssh / "short"));
    EXPECT_TRUE(is_private_key_file(ssh / "pem"));
    EXPECT_TRUE(is_private_key_file(ssh / "ppk"));
    EXPECT_FALSE(is_private_key_file(ssh / "notes.txt"));
    EXPECT_FALSE(is_private_key_file(ssh / "pub_only.pub"));
    EXPECT_TRUE(is_private_key_file(ssh / "with_pub"));
    EXPECT_FALSE(is_private_key_file(ssh));
    EXPECT_FALSE(is_private_key_file(ssh / "missing"));
    write_all(ssh / "config.pub", "x");
    EXPECT_TRUE(is_private_key_file(ssh / "config"));  // a companion alone makes a file count
}

TEST_F(KeyFolder, OversizedKeyIsReadOnlyThroughItsCompanion) {
    keygen(ssh / "big", "ed25519", "RFC4716", "");
    std::string text = read_all(ssh / "big");
    text.append(65537 - text.size(), '\n');
    write_all(ssh / "big", text);
    auto with_pub = load_key_file(ssh / "big");
    ASSERT_TRUE(with_pub.public_key);
    fs::remove(ssh / "big.pub");
    EXPECT_FALSE(load_key_file(ssh / "big").public_key);
    text.resize(65536);
    write_all(ssh / "big", text);
    EXPECT_TRUE(load_key_file(ssh / "big").public_key);
}

TEST_F(KeyFolder, PublicLine) {
    keygen(ssh / "k", "ed25519", "RFC4716", "");
    std::string line = trim(read_all(ssh / "k.pub"));
    write_all(ssh / "k.pub", "\n\n  " + line + "  \n\n");
    EXPECT_EQ(key_public(ssh / "k").value(), line);
    write_all(ssh / "k.pub", "not a key line");
    EXPECT_EQ(key_public(ssh / "k").value(), line);  // rebuilt from the key file, comment "c"

    keygen(ssh / "locked", "rsa", "PEM", "locked words");
    fs::remove(ssh / "locked.pub");
    auto refused = key_public(ssh / "locked");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "Zu " + (ssh / "locked").string() +
                  " gibt es keine .pub-Datei, und der öffentliche Teil lässt sich ohne Passphrase nicht lesen.");
}

TEST_F(KeyFolder, Delete) {
    keygen(ssh / "k", "ed25519", "RFC4716", "");
    for (const auto& path : {ssh / "k.pub", ssh, ssh / "missing"}) {
        auto refused = key_delete(path);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message, path.string() + " ist kein privater Schlüssel und wird nicht gelöscht.");
    }
    ASSERT_TRUE(key_delete(ssh / "k").has_value());
    EXPECT_FALSE(fs::exists(ssh / "k"));
    EXPECT_FALSE(fs::exists(ssh / "k.pub"));

    keygen(ssh / "alone", "ed25519", "RFC4716", "");
    fs::remove(ssh / "alone.pub");
    EXPECT_TRUE(key_delete(ssh / "alone").has_value());
}

TEST(SshFolder, EnvironmentAndHome) {
    TempDir home;
    ScopedEnv home_env("HOME", home.path().string());
    {
        ScopedEnv dir_env("VELMORA_SSH_DIR", std::string(""));
        EXPECT_EQ(ssh_dir().value(), fs::path(""));
    }
    {
        ScopedEnv dir_env("VELMORA_SSH_DIR", std::string("~/keys"));
        EXPECT_EQ(ssh_dir().value(), fs::path("~/keys"));  // unchanged, never expanded
    }
    ScopedEnv dir_env("VELMORA_SSH_DIR", std::nullopt);
    EXPECT_EQ(ssh_dir().value(), home.path() / ".ssh");
    EXPECT_EQ(expand_home("~/.ssh/id"), home.path() / ".ssh/id");
    EXPECT_EQ(expand_home("~\\id"), home.path() / "id");
    EXPECT_EQ(expand_home("~"), fs::path("~"));
    EXPECT_EQ(expand_home("~user/id"), fs::path("~user/id"));
    EXPECT_EQ(expand_home("/abs/id"), fs::path("/abs/id"));
    EXPECT_EQ(pub_path("dir/id.key"), fs::path("dir/id.key.pub"));
    EXPECT_TRUE(same_path("C:\\Users\\Ä\\Key", "c:/users/ä/key"));
    EXPECT_FALSE(same_path("/a/./k", "/a/k"));
}

}  // namespace
}  // namespace velmora::keys
