#include "ssh_oracle.h"

#include <gtest/gtest.h>

#include <map>
#include <pwd.h>
#include <unistd.h>

#include "helpers.h"

namespace velmora::keys::testing {

namespace fs = std::filesystem;

std::string local_user() {
    passwd* pw = ::getpwuid(::getuid());
    return pw ? pw->pw_name : "";
}

namespace {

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

}  // namespace

void rewrite_for_ssh(const fs::path& file) { write_all(file, as_ssh_reads_it(read_all(file))); }

void expect_agrees_with_ssh(const ImportResult& result, const std::vector<std::string>& names, const fs::path& config,
                            const fs::path& home, const std::string& default_identity) {
    std::vector<std::string> order = names;
    if (order.empty()) {
        for (const auto& h : result.hosts) order.push_back(h.name);
        order.insert(order.end(), result.skipped.begin(), result.skipped.end());
    }
    std::size_t next_host = 0, next_skipped = 0;
    for (const auto& name : order) {
        SCOPED_TRACE(name);
        Oracle o = ask_ssh(config, name);
        if (o.proxied) {  // difference 4
            ASSERT_LT(next_skipped, result.skipped.size());
            EXPECT_EQ(result.skipped[next_skipped++], name);
            continue;
        }
        ASSERT_LT(next_host, result.hosts.size());
        const auto& h = result.hosts[next_host++];
        EXPECT_EQ(h.name, name);
        EXPECT_EQ(lower(h.address), o.host_name);  // difference 7
        EXPECT_EQ(std::to_string(h.port), o.port);
        EXPECT_EQ(h.user, o.user == local_user() ? "" : o.user);  // difference 5
        std::vector<std::string> files;
        for (const auto& f : o.identity_files) {
            if (lower(f) != "none") files.push_back(f);
        }
        if (o.identity_files == kSshDefaultIdentities) {
            EXPECT_EQ(h.key_path, default_identity);  // difference 6
        } else if (files.empty()) {
            EXPECT_EQ(h.key_path, "");  // "IdentityFile none": no key file
        } else {
            EXPECT_EQ(h.key_path, expand_as_ssh(files.front(), o, name, home.string()));  // difference 8
        }
    }
    EXPECT_EQ(next_host, result.hosts.size());
    EXPECT_EQ(next_skipped, result.skipped.size());
}

}  // namespace velmora::keys::testing
