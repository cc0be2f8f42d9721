// Host import compared with OpenSSH itself over a corpus of realistic configurations: every
// imported or skipped name is looked up with `ssh -G` (ssh_oracle.h).
#include <gtest/gtest.h>

#include "helpers.h"
#include "ssh_oracle.h"
#include "velmora/keys/host_import.h"

namespace velmora::keys {
namespace {

namespace fs = std::filesystem;
using testing::local_user;
using testing::run;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_all;

struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path in the SSH folder, text
    std::vector<std::string> names;                          // concrete names, in order
};

std::vector<Case> corpus() {
    const std::string me = local_user();
    return {
        {"defaults before and after specific hosts",
         {{"config",
           "# Global defaults first: ssh takes the first value it sees.\n"
           "Host *\n"
           "    ServerAliveInterval 60\n"
           "    User admin\n"
           "    IdentityFile ~/.ssh/id_work\n"
           "\n"
           "Host web1 web2\n"
           "    HostName %h.example.com\n"
           "    Port 2222\n"
           "\n"
           "Host db Alpha alpha\n"
           "    HostName 10.0.0.5\n"
           "    User postgres\n"
           "    IdentityFile ~/.ssh/db_key\n"
           "\n"
           "Host *.example.com !web2.example.com Alpha\n"
           "    Port 2200\n"
           "Host *\n"
           "    Port 2022\n"
           "    IdentityFile ~/.ssh/after\n"}},
         {"web1", "web2", "db", "Alpha", "alpha"}},
        {"byte-order mark, CRLF and comments",
         {{"config",
           "\xEF\xBB\xBFHost first # written on Windows\r\n"
           "  HostName one.example.net\r\n"
           "  Port 2201 # trailing comment\r\n"
           "\r\n"
           "Host second third   # home network\r\n"
           "\t# indented comment\r\n"
           "  User pi\r\n"
           "  HostName %h.lan\t \r\n"
           "Match originalhost third host=*.LAN\r\n"
           "  Port 2203\r\n"
           "Host * # global defaults\r\n"
           "  User fallback\r\n"
           "  IdentityFile ~/.ssh/id_home#1\r\n"}},
         {"first", "second", "third"}},
        {"Include with globs",
         {{"config",
           "Include config.d/*.conf ~/.ssh/extra/* nothing-matches-*\n"
           "User everyone\n"
           "IdentityFile ~/.ssh/shared\n"
           "Host top\n"
           "  HostName top.example.org\n"},
          {"config.d/10-work.conf", "Host work-vpn\n  HostName vpn.work.example\n  User alice\n"},
          {"config.d/20-home.conf", "Host nas\n  HostName 192.168.1.10\n  Port 5022\n"},
          {"config.d/30-jump.conf", "Host inner\n  ProxyJump work-vpn\n"},
          {"config.d/ignored.txt", "Host ignored\n"},
          {"config.d/old.conf/in-a-folder", "Host in-a-folder\n"},
          {"extra/pi", "Host pi\n  User pi\n"}},
         {"work-vpn", "nas", "inner", "pi", "top"}},
        {"Include inside a block",
         {{"config",
           "Host dev\n"
           "    Include dev.d/*\n"
           "    User devuser\n"
           "Host devbox\n"
           "    Port 2200\n"
           "Host *\n"
           "    IdentityFile ~/.ssh/team\n"},
          {"dev.d/box",
           "HostName dev.internal\n"
           "Host devbox\n"
           "  HostName devbox.internal\n"
           "  User boxuser\n"
           "Match all\n"
           "  Port 2201\n"}},
         {"dev", "devbox"}},
        {"Match forms",
         {{"config",
           "Host gw app1 app2 legacy\n"
           "Host app1\n"
           "    HostName app1.internal.example.com\n"
           "Host app2\n"
           "    HostName 10.1.2.3\n"
           "Match host *.internal.example.com\n"
           "    ProxyJump gw\n"
           "Match originalhost legacy\n"
           "    User old\n"
           "Match !host gw,app2 user old\n"
           "    IdentityFile ~/.ssh/legacy_key\n"
           "Match localuser " +
               me +
               " !originalhost app2\n"
               "    Port 2200\n"
               "Match user nobody-here\n"
               "    Port 1\n"
               "Match exec \"test -e /\"\n"
               "    Port 9\n"
               "Match final\n"
               "    User finaluser\n"
               "Match !canonical host gw\n"
               "    Port 10\n"
               "Match tagged blue\n"
               "    User tagged\n"
               "MATCH Host=GW\n"
               "    User gwuser\n"
               "Match all\n"
               "    User everyone\n"}},
         {"gw", "app1", "app2", "legacy"}},
        {"quoting, keyword case and IPv6",
         {{"config",
           "Host \"build.srv\" ipv6 ipv6lit=x quoted\n"
           "HOST ipv6\n"
           "  HOSTNAME \"fd00::10\"\n"
           "  port = 2022\n"
           "Host ipv6lit=x\n"
           "  HostName=2001:db8::1\n"
           "Host=quoted\n"
           "  User=\"deploy user\"\n"
           "  IdentityFile \"~/.ssh/key with space\"\n"
           "  hostname\t'single.example'\n"
           "Host bu\"ild.s\"rv\n"
           "  User builder\n"
           "  IDENTITYFILE ~/.ssh/it\\'s\\ key\n"}},
         {"build.srv", "ipv6", "ipv6lit=x", "quoted"}},
        {"IdentityFile tokens",
         {{"config",
           "Host tok1 tok2 tok3 tok4 tok5\n"
           "Host tok1\n"
           "  IdentityFile ~/.ssh/%h.key\n"
           "Host tok2\n"
           "  HostName Tok2.Example.ORG\n"
           "  IdentityFile %d/.ssh/id_%r@%h\n"
           "  User ops\n"
           "Host tok3\n"
           "  IdentityFile ~/.ssh/%u-%n-%p-%%-%i\n"
           "  Port 2200\n"
           "Host tok4\n"
           "  IdentityFile ${HOME}/.ssh/%l_%L_%C\n"
           "Host tok5\n"
           "  HostKeyAlias alias5\n"
           "  IdentityFile ~/.ssh/%k\n"
           "  IdentityFile ~/.ssh/second\n"}},
         {"tok1", "tok2", "tok3", "tok4", "tok5"}},
        {"ProxyJump and ProxyCommand",
         {{"config",
           "Host bastion private1 private2 direct legacy-nc jump-then-command command-none none-with-comment\n"
           "Host bastion\n"
           "  HostName bastion.example.com\n"
           "Host private1\n"
           "  ProxyJump bastion\n"
           "Host private2\n"
           "  ProxyJump admin@bastion:2222,other\n"
           "Host direct\n"
           "  ProxyJump none\n"
           "Host legacy-nc\n"
           "  ProxyCommand ssh -W %h:%p bastion\n"
           "Host jump-then-command\n"
           "  ProxyJump none\n"
           "  ProxyCommand nc %h %p\n"
           "Host command-none\n"
           "  ProxyCommand none\n"
           "Host none-with-comment\n"
           "  ProxyJump none # direct\n"
           "  ProxyCommand nc %h %p\n"
           "Host 10.20.0.1 10.20.0.5 10.30.0.5\n"
           "Host 10.20.* !10.20.0.1\n"
           "  ProxyJump 10.20.0.1\n"}},
         {"bastion", "private1", "private2", "direct", "legacy-nc", "jump-then-command", "command-none",
          "none-with-comment", "10.20.0.1", "10.20.0.5", "10.30.0.5"}},
        {"service-name ports",
         {{"config",
           "Host git\n"
           "  Port ssh\n"
           "Host secure\n"
           "  Port https\n"
           "Host padded\n"
           "  Port 0022\n"}},
         {"git", "secure", "padded"}},
    };
}

TEST(SshConfigOracle, ImportAgreesWithSsh) {
    if (run({"ssh", "-V"}).status != 0) GTEST_SKIP() << "no OpenSSH client";
    for (const auto& c : corpus()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path home = dir / "home";
        const fs::path ssh = home / ".ssh";
        fs::create_directories(ssh);
        ScopedEnv home_env{"HOME", home.string()};
        ScopedEnv ssh_env{"VELMORA_SSH_DIR", ssh.string()};
        for (const auto& [path, text] : c.files) {
            fs::create_directories((ssh / path).parent_path());
            write_all(ssh / path, text);
        }
        write_all(ssh / "id_ecdsa", "x");  // the import's default identity

        auto result = import_ssh_config({});
        ASSERT_TRUE(result.has_value()) << result.error().message;
        for (const auto& file : c.files) testing::rewrite_for_ssh(ssh / file.first);
        testing::expect_agrees_with_ssh(*result, c.names, ssh / "config", home, (ssh / "id_ecdsa").string());
    }
}

}  // namespace
}  // namespace velmora::keys
