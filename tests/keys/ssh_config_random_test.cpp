// Host import compared with `ssh -G` over generated configurations: lines drawn from the
// forms people write (Host and Match lines in every combination, Include in and out of
// blocks, nested includes, "=" and case variants, comments, quotes, tokens, proxies, CRLF
// and byte-order marks), so that orders and scopes no hand-written case thought of are
// covered too. Fixed seeds keep every run the same.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "helpers.h"
#include "ssh_oracle.h"
#include "velmora/keys/host_import.h"

namespace velmora::keys {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_all;

class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    // A file of 3 to 14 lines; `includes` are the Include targets it may name.
    std::string file(const std::vector<std::string>& includes, bool crlf) {
        std::string out;
        int count = between(3, 14);
        for (int i = 0; i < count; ++i) {
            double r = chance();
            std::string line;
            if (r < .22) line = host();
            else if (r < .32) line = match();
            else if (r < .38 && !includes.empty()) line = keyword("Include") + " " + pick(includes);
            else if (r < .40)
                line = keyword("Match") + " " + pick({"exec true", "final", "!canonical", "host a exec false"});
            else if (r < .44) line = pick({"", "# comment", "   # indented comment"});
            else line = option();
            out += line + (crlf ? "\r\n" : "\n");
        }
        return out;
    }

    bool chance(double p) { return chance() < p; }

private:
    double chance() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
    int between(int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng_); }
    std::string pick(const std::vector<std::string>& v) {
        return v[static_cast<std::size_t>(between(0, static_cast<int>(v.size()) - 1))];
    }

    std::string keyword(const std::string& k) {
        double r = chance();
        std::string out = k;
        for (auto& c : out) {
            if (r < .2) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            else if (r < .3) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return out;
    }

    std::string separator() { return pick({" ", "  ", "\t", "=", " = ", " ="}); }

    std::string host() {
        static const std::vector<std::string> patterns = {"a", "b",  "web", "db",  "Alpha", "alpha", "gw",
                                                          "*", "a*", "!b",  "*.x", "w?b",   "!gw",   "al*"};
        std::string line = keyword("Host") + pick({" ", "="});
        int count = between(1, 3);
        for (int i = 0; i < count; ++i) line += (i ? " " : "") + pick(patterns);
        if (chance(.2)) line += " # comment here";
        return line;
    }

    std::string match() {
        if (chance(.1)) return keyword("Match") + " all";
        std::string line = keyword("Match");
        int count = between(1, 2);
        for (int i = 0; i < count; ++i) {
            std::string criterion = pick({"host", "originalhost", "user", "localuser"});
            std::string value;
            if (criterion == "host" || criterion == "originalhost") {
                value = pick({"a", "web", "*.lan", "x.example", "*.X", "10.0.0.*", "alpha,!db", "upper.case,a"});
            } else if (criterion == "user") {
                value = pick({"u1", "u2", testing::local_user(), "old", "u1,!u2"});
            } else {
                value = pick({testing::local_user(), "nobody", "!" + testing::local_user()});
            }
            line += std::string(" ") + (chance(.25) ? "!" : "") + criterion + " " + value;
        }
        return line;
    }

    std::string option() {
        static const std::vector<std::pair<std::string, std::vector<std::string>>> options = {
            {"HostName", {"x.example", "%h.lan", "10.0.0.1", "Upper.Case", "\"q.example\"", "fd00::1", "%h.x"}},
            {"Port", {"2201", "2202", "ssh", "https", "0022", "\"2203\""}},
            {"User", {"u1", "u2", "old", "'u 3'"}},
            {"IdentityFile",
             {"~/.ssh/k1", "~/.ssh/%h", "%d/k_%r", "~/.ssh/%n-%p", "${HOME}/k_%u_%i", "~/.ssh/%C", "~/.ssh/%k%%",
              "\"~/.ssh/sp ace\"", "none"}},
            {"ProxyJump", {"gw", "none", "u@gw:2222"}},
            {"ProxyCommand", {"nc %h %p", "none"}},
            {"HostKeyAlias", {"kalias", "KAlias2"}},
            {"ServerAliveInterval", {"30"}},
        };
        const auto& [name,
                     values] = options[static_cast<std::size_t>(between(0, static_cast<int>(options.size()) - 1))];
        std::string line = std::string(chance(.5) ? "  " : "") + keyword(name) + separator() + pick(values);
        if (chance(.15)) line += " # c";
        return line;
    }

    std::mt19937 rng_;
};

TEST(SshConfigOracle, GeneratedConfigurationsAgreeWithSsh) {
    if (testing::run({"ssh", "-V"}).status != 0) GTEST_SKIP() << "no OpenSSH client";
    // Include targets per file: no file includes itself or an earlier one.
    const std::map<std::string, std::vector<std::string>> includes = {
        {"config", {"inc/*", "inc/one", "~/.ssh/inc/two", "inc/n*"}},
        {"inc/one", {"inc/two", "inc/nine"}},
        {"inc/two", {"inc/nine"}},
        {"inc/nine", {}},
    };
    for (unsigned seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Generator gen(seed);
        TempDir dir;
        const fs::path home = dir / "home";
        const fs::path ssh = home / ".ssh";
        fs::create_directories(ssh / "inc");
        ScopedEnv home_env{"HOME", home.string()};
        ScopedEnv ssh_env{"VELMORA_SSH_DIR", ssh.string()};
        const bool crlf = gen.chance(.2), bom = gen.chance(.2);
        std::vector<fs::path> written;
        for (const auto& [file, targets] : includes) {
            if (file != "config" && gen.chance(.3)) continue;
            write_all(ssh / file, (bom ? "\xEF\xBB\xBF" : "") + gen.file(targets, crlf));
            written.push_back(ssh / file);
        }
        write_all(ssh / "id_ecdsa", "x");

        auto result = import_ssh_config({});
        ASSERT_TRUE(result.has_value()) << result.error().message << "\n" << testing::read_all(ssh / "config");
        for (const auto& file : written) testing::rewrite_for_ssh(file);
        testing::expect_agrees_with_ssh(*result, {}, ssh / "config", home, (ssh / "id_ecdsa").string());
        if (::testing::Test::HasFailure()) {
            for (const auto& file : written) ADD_FAILURE() << file << ":\n" << testing::read_all(file);
            return;
        }
    }
}

}  // namespace
}  // namespace velmora::keys
