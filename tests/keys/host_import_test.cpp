// Host import from a client configuration written at test time.
#include <gtest/gtest.h>

#include "helpers.h"
#include "velmora/keys/host_import.h"

namespace velmora::keys {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_all;

class Import : public ::testing::Test {
protected:
    TempDir dir;
    fs::path ssh = dir / "ssh";
    ScopedEnv env{"VELMORA_SSH_DIR", ssh.string()};
    ScopedEnv home{"HOME", (dir / "home").string()};

    void SetUp() override { fs::create_directories(ssh); }
    void config(const std::string& text) { write_all(ssh / "config", text); }
};

velmora::Host host(std::string name, std::string address, std::uint16_t port, std::string user, std::string key) {
    velmora::Host h;
    h.name = std::move(name);
    h.address = std::move(address);
    h.port = port;
    h.user = std::move(user);
    h.key_path = std::move(key);
    return h;
}

TEST_F(Import, MissingConfig) {
    auto result = import_ssh_config({});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Es gibt keine SSH-Config unter " + (ssh / "config").string() + ".");
}

TEST_F(Import, EmptyConfig) {
    config("");
    auto result = import_ssh_config({});
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->hosts.empty());
    EXPECT_TRUE(result->skipped.empty());
}

TEST_F(Import, BlocksPatternsAndOptions) {
    config(
        "# global options come first\n"
        "ServerAliveInterval 30\n"
        "SomeFutureOption yes\n"
        "\n"
        "Host web db *.corp !bastion\n"
        "    User deploy\n"
        "    Port=2200\n"
        "\n"
        "Host web\n"
        "    HostName web.example.test\n"
        "    User ignored-second-value\n"
        "    IdentityFile ~/.ssh/web_key\n"
        "    IdentityFile ~/.ssh/second_key\n"
        "\n"
        "Host inner inner2\n"
        "    ProxyJump bastion\n"
        "Host saved Saved2 \"quoted name\"\n"
        "    HostName %h.example.test\n"
        "Host plain\n"
        "Host ?x inner\n"
        "Match host db exec \"touch /tmp/velmora-should-not-exist\"\n"
        "    User from-match\n"
        "Host viaproxy\n"
        "    ProxyCommand touch /tmp/velmora-should-not-exist\n"
        "Host *\n"
        "    IdentityFile ~/.ssh/wildcard_key\n");
    auto result = import_ssh_config({"saved", "Db2"});
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // Key paths are expanded the way ssh expands them when it uses the key.
    const std::string keys = (dir / "home" / ".ssh").string();
    std::vector<velmora::Host> expected = {
        host("web", "web.example.test", 2200, "deploy", keys + "/web_key"),
        host("db", "db", 2200, "deploy", keys + "/wildcard_key"),
        host("Saved2", "Saved2.example.test", 22, "", keys + "/wildcard_key"),
        host("quoted name", "quoted name.example.test", 22, "", keys + "/wildcard_key"),
        host("plain", "plain", 22, "", keys + "/wildcard_key"),
    };
    EXPECT_EQ(result->hosts, expected);
    EXPECT_EQ(result->skipped, (std::vector<std::string>{"inner", "inner2", "viaproxy"}));
    EXPECT_FALSE(fs::exists("/tmp/velmora-should-not-exist"));
}

TEST_F(Import, WildcardProxyJumpSkips) {
    config(
        "Host a b\n"
        "Host b\n"
        "    ProxyJump none\n"
        "Host a*\n"
        "    ProxyJump jump@gw\n");
    auto result = import_ssh_config({});
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->hosts.size(), 1u);
    EXPECT_EQ(result->hosts[0].name, "b");
    EXPECT_EQ(result->skipped, std::vector<std::string>{"a"});
}

TEST_F(Import, DefaultIdentity) {
    config("Host a\n");
    auto key_of = [] {
        auto result = import_ssh_config({});
        EXPECT_TRUE(result.has_value());
        return result->hosts.at(0).key_path;
    };
    EXPECT_EQ(key_of(), "");
    write_all(ssh / "id_rsa", "x");
    EXPECT_EQ(key_of(), (ssh / "id_rsa").string());
    fs::create_directories(ssh / "id_ecdsa");  // anything that exists counts
    EXPECT_EQ(key_of(), (ssh / "id_ecdsa").string());
    write_all(ssh / "id_ed25519", "x");
    EXPECT_EQ(key_of(), (ssh / "id_ed25519").string());
}

TEST_F(Import, IncludedFilesAndParseFailures) {
    fs::create_directories(ssh / "conf.d");
    write_all(ssh / "conf.d" / "one.conf", "Host included\n    User inc\n");
    config("Include conf.d/*.conf\nHost after\n");
    auto result = import_ssh_config({});
    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_EQ(result->hosts.size(), 2u);
    EXPECT_EQ(result->hosts[0].user, "inc");

    config("Host \"open\n");
    auto open_quote = import_ssh_config({});
    ASSERT_FALSE(open_quote.has_value());
    EXPECT_TRUE(open_quote.error().message.starts_with("SSH-Config nicht lesbar: "));
}

// A host whose options cannot be used is named in `skipped` and the others are imported;
// only a configuration whose structure cannot be read fails the whole import.
TEST_F(Import, UnusableOptionsLeaveOutOneHost) {
    struct Row {
        const char* config;
        std::vector<std::string> hosts;
        std::vector<std::string> skipped;
    };
    const std::vector<Row> rows = {
        {"Host good bad\nHost bad\n  Port seventy\n", {"good"}, {"bad"}},
        {"Host good bad\nHost bad\n  Port 0\nHost good\n  Port 65536\n", {}, {"good", "bad"}},
        {"Host a b\nHost b\n  IdentityFile ~/.ssh/%x\n", {"a"}, {"b"}},
        {"Host a b\nHost b\n  IdentityFile ${VELMORA_TEST_UNSET_VARIABLE}/k\n", {"a"}, {"b"}},
        {"Host a b\nHost b\n  IdentityFile ~/.ssh/key%\n", {"a"}, {"b"}},
        {"Host a b\nHost b\n  HostName %z.example\n", {"a"}, {"b"}},
        {"Host a b\nHost b\n  HostName one two\n", {"a"}, {"b"}},
        {"Host a b\nHost b\n  User \"open\n", {"a"}, {"b"}},
        {"Host a b\nHost b\n  User\n", {"a"}, {"b"}},
        {"Host a b\nHost b\n  HostName %z\nMatch host x\n  User u\n", {"a"}, {"b"}},
        // An option the import does not use is not checked, as before.
        {"Host a\n  ServerAliveInterval\n  LocalForward \"open\n", {"a"}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.config);
        config(row.config);
        auto result = import_ssh_config({});
        ASSERT_TRUE(result.has_value()) << result.error().message;
        std::vector<std::string> names;
        for (const auto& h : result->hosts) names.push_back(h.name);
        EXPECT_EQ(names, row.hosts);
        EXPECT_EQ(result->skipped, row.skipped);
    }
    for (const char* broken : {"Host \"open\n", "Host\n", "Match\n", "Match host\n", "Match color blue\n",
                               "Match all host a\n", "Host a \"\" b\n"}) {
        SCOPED_TRACE(broken);
        config(broken);
        auto result = import_ssh_config({});
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().message.starts_with("SSH-Config nicht lesbar: config Zeile 1: "))
            << result.error().message;
    }
}

TEST_F(Import, UnreadableConfig) {
    fs::create_directories(ssh / "config");  // a folder cannot be read as a file
    auto result = import_ssh_config({});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with((ssh / "config").string() + " nicht lesbar: "))
        << result.error().message;
}

}  // namespace
}  // namespace velmora::keys
