// Keys made at test time by ssh-keygen, openssl and puttygen decode to the public key
// their tools print.
#include <gtest/gtest.h>

#include "helpers.h"
#include "velmora/keys/private_key.h"
#include "velmora/keys/ssh_key.h"

namespace velmora::keys {
namespace {

using testing::read_all;
using testing::run;
using testing::TempDir;
using testing::trim;
using testing::write_all;

// "<type> <base64>" of a public line, without its comment.
std::string type_and_blob(const std::string& line) {
    auto first = line.find(' ');
    auto second = line.find(' ', first + 1);
    return trim(line.substr(0, second));
}

std::string decoded_public(ssh_key key) {
    ssh_key pub = nullptr;
    EXPECT_EQ(ssh_pki_export_privkey_to_pubkey(key, &pub), SSH_OK);
    SshKey owned(pub);
    auto line = public_key_line(pub, "");
    EXPECT_TRUE(line.has_value());
    return line.value_or("");
}

struct KeygenCase {
    const char* type;
    const char* format;  // ssh-keygen -m value
    const char* passphrase;
    const char* armour;  // expected first line
};

class KeygenKeys : public ::testing::TestWithParam<KeygenCase> {};

TEST_P(KeygenKeys, DecodeToTheSamePublicKey) {
    const auto& c = GetParam();
    TempDir dir;
    auto path = dir / "key";
    std::vector<std::string> args = {"ssh-keygen", "-q",         "-t", c.type,           "-m", c.format,
                                     "-N",         c.passphrase, "-C", "made by keygen", "-f", path.string()};
    if (std::string(c.type) == "rsa") args.insert(args.begin() + 4, {"-b", "2048"});
    ASSERT_EQ(run(args).status, 0);
    std::string text = read_all(path);
    ASSERT_TRUE(text.starts_with(c.armour)) << text.substr(0, 40);
    std::string expected = type_and_blob(read_all(path.string() + ".pub"));

    const bool protected_key = std::string(c.passphrase).size() > 0;
    auto decoded = decode_private_key(text, protected_key ? std::optional<std::string>(c.passphrase) : std::nullopt);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(decoded_public(decoded->key.get()), expected);
    if (std::string(c.format) == "RFC4716" && !protected_key) {
        EXPECT_EQ(decoded->comment, "made by keygen");
    }

    if (protected_key) {
        auto none = decode_private_key(text, std::nullopt);
        ASSERT_FALSE(none.has_value());
        EXPECT_EQ(none.error().kind, DecodeError::Kind::encrypted);
        auto wrong = decode_private_key(text, std::string("not the passphrase"));
        ASSERT_FALSE(wrong.has_value());
        EXPECT_EQ(wrong.error().kind, DecodeError::Kind::other);
        auto empty = decode_private_key(text, std::string());
        ASSERT_FALSE(empty.has_value());
        EXPECT_EQ(empty.error().kind, DecodeError::Kind::other);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, KeygenKeys,
    ::testing::Values(KeygenCase{"ed25519", "RFC4716", "", "-----BEGIN OPENSSH PRIVATE KEY-----"},
                      KeygenCase{"ed25519", "RFC4716", "secret words", "-----BEGIN OPENSSH PRIVATE KEY-----"},
                      KeygenCase{"ecdsa", "RFC4716", "", "-----BEGIN OPENSSH PRIVATE KEY-----"},
                      KeygenCase{"ecdsa", "RFC4716", "secret words", "-----BEGIN OPENSSH PRIVATE KEY-----"},
                      KeygenCase{"rsa", "RFC4716", "secret words", "-----BEGIN OPENSSH PRIVATE KEY-----"},
                      KeygenCase{"ecdsa", "PEM", "", "-----BEGIN EC PRIVATE KEY-----"},
                      KeygenCase{"ecdsa", "PEM", "secret words", "-----BEGIN EC PRIVATE KEY-----"},
                      KeygenCase{"rsa", "PEM", "", "-----BEGIN RSA PRIVATE KEY-----"},
                      KeygenCase{"rsa", "PEM", "secret words", "-----BEGIN RSA PRIVATE KEY-----"},
                      KeygenCase{"ecdsa", "PKCS8", "", "-----BEGIN PRIVATE KEY-----"},
                      KeygenCase{"ecdsa", "PKCS8", "secret words", "-----BEGIN ENCRYPTED PRIVATE KEY-----"},
                      KeygenCase{"rsa", "PKCS8", "", "-----BEGIN PRIVATE KEY-----"},
                      KeygenCase{"rsa", "PKCS8", "secret words", "-----BEGIN ENCRYPTED PRIVATE KEY-----"}));

// ssh-keygen writes Ed25519 only in its own format; openssl makes the PKCS#8 forms.
TEST(Pkcs8Keys, Ed25519FromOpenssl) {
    TempDir dir;
    auto plain = dir / "plain.pem";
    auto locked = dir / "locked.pem";
    ASSERT_EQ(run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", plain.string()}).status, 0);
    ASSERT_EQ(run({"openssl", "pkcs8", "-topk8", "-in", plain.string(), "-out", locked.string(), "-passout",
                   "pass:secret words"})
                  .status,
              0);
    // The expected public line: the last 32 bytes of openssl's DER public key in an SSH blob.
    auto der = dir / "pub.der";
    ASSERT_EQ(
        run({"openssl", "pkey", "-in", plain.string(), "-pubout", "-outform", "DER", "-out", der.string()}).status, 0);
    std::string raw = read_all(der);
    ASSERT_GE(raw.size(), 32u);
    std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + raw.substr(raw.size() - 32);
    write_all(dir / "blob", blob);
    auto b64 = run({"openssl", "base64", "-A", "-in", (dir / "blob").string()});
    ASSERT_EQ(b64.status, 0);
    testing::RunResult pub;
    pub.out = "ssh-ed25519 " + trim(b64.out);

    auto decoded = decode_private_key(read_all(plain), std::nullopt);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(decoded_public(decoded->key.get()), type_and_blob(pub.out));

    std::string locked_text = read_all(locked);
    ASSERT_TRUE(locked_text.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
    auto opened = decode_private_key(locked_text, std::string("secret words"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(decoded_public(opened->key.get()), type_and_blob(pub.out));
    EXPECT_EQ(decode_private_key(locked_text, std::nullopt).error().kind, DecodeError::Kind::encrypted);
}

struct PuttyCase {
    const char* type;
    int version;
    const char* passphrase;
};

class PuttyKeys : public ::testing::TestWithParam<PuttyCase> {};

TEST_P(PuttyKeys, DecodeToTheSamePublicKey) {
    const auto& c = GetParam();
    TempDir dir;
    auto ppk = dir / "key.ppk";
    auto pass_file = dir / "pass";
    write_all(pass_file, std::string(c.passphrase) + "\n");
    std::vector<std::string> args = {"puttygen",
                                     "-q",
                                     "-t",
                                     c.type,
                                     "-C",
                                     "made by puttygen",
                                     "-o",
                                     ppk.string(),
                                     "--new-passphrase",
                                     pass_file.string(),
                                     "--ppk-param",
                                     "version=" + std::to_string(c.version) + (c.version == 3 ? ",passes=2" : "")};
    if (std::string(c.type) == "rsa") args.insert(args.begin() + 4, {"-b", "2048"});
    auto made = run(args);
    ASSERT_EQ(made.status, 0) << made.err;
    auto pub = run({"puttygen", ppk.string(), "-O", "public-openssh", "--old-passphrase", pass_file.string()});
    ASSERT_EQ(pub.status, 0) << pub.err;
    std::string text = read_all(ppk);
    ASSERT_TRUE(text.starts_with("PuTTY-User-Key-File-" + std::to_string(c.version) + ":"));

    const bool protected_key = std::string(c.passphrase).size() > 0;
    auto decoded = decode_private_key(text, protected_key ? std::optional<std::string>(c.passphrase) : std::nullopt);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(decoded_public(decoded->key.get()), type_and_blob(pub.out));
    EXPECT_EQ(decoded->comment, "made by puttygen");

    if (protected_key) {
        EXPECT_EQ(decode_private_key(text, std::nullopt).error().kind, DecodeError::Kind::encrypted);
        auto wrong = decode_private_key(text, std::string("not the passphrase"));
        ASSERT_FALSE(wrong.has_value());
        EXPECT_EQ(wrong.error().kind, DecodeError::Kind::other);
    } else {
        // A changed private line breaks the MAC.
        auto at = text.find("Private-Lines: ");
        auto line_start = text.find('\n', at) + 1;
        std::string damaged = text;
        damaged[line_start + 2] = damaged[line_start + 2] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(decode_private_key(damaged, std::nullopt).has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, PuttyKeys,
                         ::testing::Values(PuttyCase{"ed25519", 2, ""}, PuttyCase{"ed25519", 2, "secret words"},
                                           PuttyCase{"ed25519", 3, ""}, PuttyCase{"ed25519", 3, "secret words"},
                                           PuttyCase{"ecdsa", 3, "secret words"}, PuttyCase{"ecdsa", 2, ""},
                                           PuttyCase{"rsa", 3, "secret words"}, PuttyCase{"rsa", 2, "secret words"}));

TEST(PrivateKeyText, OtherTextIsNotAKey) {
    for (const char* text :
         {"", "hello", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n",
          "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBmH8R2i0P3N8T4gQAb1bC6lj2YqvQ1mIs2fRj0j0Cw2 x"}) {
        auto decoded = decode_private_key(text, std::nullopt);
        ASSERT_FALSE(decoded.has_value()) << text;
        EXPECT_EQ(decoded.error().kind, DecodeError::Kind::other);
    }
}

}  // namespace
}  // namespace velmora::keys

namespace velmora::keys {
namespace {

// Every truncation of real key files is refused cleanly (no crash, no success).
TEST(PrivateKeyText, TruncatedFilesAreRefused) {
    TempDir dir;
    auto pass = dir / "pass";
    write_all(pass, "secret words\n");
    ASSERT_EQ(run({"puttygen", "-q", "-t", "ed25519", "-o", (dir / "k.ppk").string(), "--new-passphrase", pass.string(),
                   "--ppk-param", "passes=1"})
                  .status,
              0);
    ASSERT_EQ(run({"ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", (dir / "k").string()}).status, 0);
    for (const auto& file : {dir / "k.ppk", dir / "k"}) {
        std::string text = read_all(file);
        // The text loses its last line feed only at the very end; stop before the last line's end.
        std::size_t last_line = text.rfind('\n', text.size() - 2);
        for (std::size_t n = 0; n < last_line; n += 3) {
            std::string cut = text.substr(0, n);
            EXPECT_FALSE(decode_private_key(cut, std::nullopt).has_value()) << file << " " << n;
            EXPECT_FALSE(decode_private_key(cut, std::string("secret words")).has_value()) << file << " " << n;
        }
    }
}

}  // namespace
}  // namespace velmora::keys
