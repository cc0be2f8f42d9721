// Host import compared with OpenSSH itself: for each configuration of a corpus, every
// imported or skipped name is looked up with `ssh -G` (which only prints the options it
// would use and never connects) and the imported host must carry what ssh would use.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <pwd.h>
#include <unistd.h>

#include "helpers.h"
#include "velmora/keys/host_import.h"

namespace velmora::keys {
namespace {

namespace fs = std::filesystem;
using testing::run;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_all;

std::string local_user() {
    passwd* pw = ::getpwuid(::getuid());
    return pw ? pw->pw_name : "";
}

std::string local_host() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// What `ssh -G` answers for one name.
struct Oracle {
    std::string host_name;
    std::string port;
    std::string user;
    std::vector<std::string> identity_files;
    std::string host_key_alias;
    bool proxied = false;
};

Oracle ask_ssh(const fs::path& config, const std::string& name) {
    auto result = run({"ssh", "-G", "-F", config.string(), name});
    EXPECT_EQ(result.status, 0) << "ssh -G " << name << ": " << result.err;
    Oracle o;
    std::size_t start = 0;
    while (start < result.out.size()) {
        auto end = result.out.find('\n', start);
        if (end == std::string::npos) end = result.out.size();
        std::string line = result.out.substr(start, end - start);
        start = end + 1;
        auto space = line.find(' ');
        if (space == std::string::npos) continue;
        std::string key = line.substr(0, space), value = line.substr(space + 1);
        if (key == "hostname") o.host_name = value;
        else if (key == "port") o.port = value;
        else if (key == "user") o.user = value;
        else if (key == "identityfile") o.identity_files.push_back(value);
        else if (key == "hostkeyalias") o.host_key_alias = value;
        else if ((key == "proxyjump" || key == "proxycommand") && value != "none") o.proxied = true;
    }
    return o;
}

std::string sha1_hex(const std::string& text) {
    auto result = run({"sha1sum"}, text);
    return result.out.substr(0, 40);
}

// ssh -G prints IdentityFile as written; ssh expands it when it loads the key. This is
// that expansion with the values ssh reported for the host (ssh_config(5), TOKENS).
std::string expand_as_ssh(std::string path, const Oracle& o, const std::string& alias, const std::string& home) {
    if (path.starts_with("~/")) path = home + path.substr(1);
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path.compare(i, 2, "${") == 0) {
            auto end = path.find('}', i);
            const char* value = std::getenv(path.substr(i + 2, end - i - 2).c_str());
            out += value ? value : "";
            i = end;
        } else if (path[i] == '%' && i + 1 < path.size()) {
            std::string l = local_host();
            std::map<char, std::string> tokens = {
                {'%', "%"},
                {'d', home},
                {'h', o.host_name},
                {'r', o.user},
                {'p', o.port},
                {'n', alias},
                {'u', local_user()},
                {'i', std::to_string(::getuid())},
                {'l', l},
                {'L', l.substr(0, l.find('.'))},
                {'k', o.host_key_alias.empty() ? alias : o.host_key_alias},
                {'C', sha1_hex(l + o.host_name + o.port + o.user)},
            };
            out += tokens.at(path[++i]);
        } else {
            out += path[i];
        }
    }
    return out;
}

// The deliberate differences between the import and ssh, in one place:
//  1. A byte-order mark at the start of a file is passed over; ssh 9.2 rejects the file, so
//     ssh reads the files without it.
//  2. A Match line with exec, canonical, final or tagged never applies (no command is run,
//     no second pass is made); ssh reads such lines as "Match !all", which never applies.
//  3. Names with "*" or "?" and negated names are not imported (each case lists the names).
//  4. A name that needs a jump host (ProxyJump) or a proxy command is not imported but
//     listed in `skipped`.
//  5. Without a User the user stays empty, where ssh uses the local login name.
//  6. Without an IdentityFile the key is the first of id_ed25519, id_ecdsa and id_rsa that
//     exists in the SSH folder, where ssh tries its whole default list.
//  7. ssh prints the host name lower-cased; the import keeps the case written in HostName.
//  8. "~" and %d are the home folder ($HOME first), where ssh takes the password database's.
//  9. Keywords the import does not use are set aside unchecked, and an option value that
//     cannot be used (a bad port, an unknown %-token) leaves out only the hosts it applies
//     to; ssh refuses the whole file in both cases, so the corpus has neither (the import's
//     side is tested in host_import_test.cpp).
const std::vector<std::string> kSshDefaultIdentities = {
    "~/.ssh/id_rsa",        "~/.ssh/id_ecdsa", "~/.ssh/id_ecdsa_sk", "~/.ssh/id_ed25519",
    "~/.ssh/id_ed25519_sk", "~/.ssh/id_xmss",  "~/.ssh/id_dsa",
};

std::string as_ssh_reads_it(std::string text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);  // difference 1
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        start = end == std::string::npos ? text.size() : end + 1;
        std::string words = lower(line);
        auto first = words.find_first_not_of(" \t");
        bool never = first != std::string::npos && words.compare(first, 5, "match") == 0 &&
                     (words.find("exec") != std::string::npos || words.find("canonical") != std::string::npos ||
                      words.find("final") != std::string::npos || words.find("tagged") != std::string::npos);
        out += never ? std::string("Match !all\n") : line;  // difference 2
    }
    return out;
}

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
           "\xEF\xBB\xBF# Written on Windows\r\n"
           "Host first # the first host\r\n"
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
           "Match localuser " + me + " !originalhost app2\n"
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
         {"bastion", "private1", "private2", "direct", "legacy-nc", "jump-then-command", "command-none", "none-with-comment",
          "10.20.0.1",
          "10.20.0.5", "10.30.0.5"}},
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
        write_all(ssh / "id_ecdsa", "x");  // the default identity of difference 6
        const std::string default_identity = (ssh / "id_ecdsa").string();

        auto result = import_ssh_config({});
        ASSERT_TRUE(result.has_value()) << result.error().message;

        for (const auto& [path, text] : c.files) write_all(ssh / path, as_ssh_reads_it(text));
        std::size_t next_host = 0, next_skipped = 0;
        for (const auto& name : c.names) {
            SCOPED_TRACE(name);
            Oracle o = ask_ssh(ssh / "config", name);
            if (o.proxied) {  // difference 4
                ASSERT_LT(next_skipped, result->skipped.size());
                EXPECT_EQ(result->skipped[next_skipped++], name);
                continue;
            }
            ASSERT_LT(next_host, result->hosts.size());
            const auto& h = result->hosts[next_host++];
            EXPECT_EQ(h.name, name);
            EXPECT_EQ(lower(h.address), o.host_name);  // difference 7
            EXPECT_EQ(std::to_string(h.port), o.port);
            EXPECT_EQ(h.user, o.user == local_user() ? "" : o.user);  // difference 5
            if (o.identity_files == kSshDefaultIdentities) {
                EXPECT_EQ(h.key_path, default_identity);  // difference 6
            } else {
                ASSERT_FALSE(o.identity_files.empty());
                EXPECT_EQ(h.key_path, expand_as_ssh(o.identity_files.front(), o, name, home.string()));  // difference 8
            }
        }
        EXPECT_EQ(next_host, result->hosts.size());
        EXPECT_EQ(next_skipped, result->skipped.size());
    }
}

}  // namespace
}  // namespace velmora::keys
