// The options that apply to one host name, determined the way ssh reads its configuration
// for a connection: one walk over the lines in file order with an "applies" state.
#include <algorithm>

#include "ssh_config.h"
#include <velmora/base/texts.h>

namespace velmora::keys::detail {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_none(std::string_view value) { return lower(value) == "none"; }

// HostName with %h replaced by the name asked for and %% by "%"; any other token is a fault.
std::optional<std::string> substitute_host(std::string_view raw, std::string_view host) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        if (i + 1 >= raw.size()) return std::nullopt;
        char key = raw[++i];
        if (key == 'h') out += host;
        else if (key == '%') out += '%';
        else return std::nullopt;
    }
    return out;
}

class Walk {
public:
    Walk(const SshConfig& config, const std::string& host, const LocalUser& local)
        : config_(config), host_(host), local_(local) {}

    HostOptions run() {
        file(0, false);
        if (out_.error.empty() && out_.host_name) {
            auto name = substitute_host(*out_.host_name, host_);
            if (name) out_.host_name = std::move(*name);
            else out_.error = texts::kHostNameToken(*out_.host_name);
        }
        out_.proxied = (jump_ && !is_none(*jump_)) || (command_ && !command_from_jump_ && *command_ != "none");
        return std::move(out_);
    }

private:
    // `never`: the file was included from a context that does not apply, so none of its
    // Host or Match lines can apply either.
    void file(std::size_t index, bool never) {
        for (const auto& line : config_.files[index]) {
            switch (line.kind) {
                case ConfigLine::Kind::host: host_line(line, never); break;
                case ConfigLine::Kind::match: {
                    bool value = match_line(line);
                    active_ = !never && value;
                    break;
                }
                case ConfigLine::Kind::include: {
                    bool outer = active_;
                    for (auto included : line.files) {
                        file(included, never || !outer);
                        active_ = outer;  // an included Host or Match does not leak out
                    }
                    break;
                }
                case ConfigLine::Kind::option:
                    if (active_) option(line);
                    break;
            }
        }
    }

    void host_line(const ConfigLine& line, bool never) {
        active_ = false;
        if (never) return;
        for (const auto& arg : line.args) {
            bool negated = arg.starts_with('!');
            std::string_view pattern = negated ? std::string_view(arg).substr(1) : std::string_view(arg);
            if (!wildcard_match(pattern, host_)) continue;
            if (negated) {
                active_ = false;
                return;
            }
            active_ = true;
        }
    }

    // Every criterion must hold. "host" sees the HostName set so far (with %h substituted),
    // "user" the User set so far or the local user.
    bool match_line(const ConfigLine& line) {
        bool result = true;
        for (const auto& c : line.criteria) {
            bool value = false;
            if (c.name == "never") return false;
            if (c.name == "all") {
                value = true;
            } else if (c.name == "host") {
                std::string target = host_;
                if (out_.host_name) {
                    auto name = substitute_host(*out_.host_name, host_);
                    if (!name) {
                        if (out_.error.empty()) out_.error = texts::kHostNameToken(*out_.host_name);
                        return false;
                    }
                    target = *name;
                }
                value = match_pattern_list(lower(target), c.patterns, true) == 1;
            } else if (c.name == "originalhost") {
                value = match_pattern_list(lower(host_), c.patterns, true) == 1;
            } else if (c.name == "user") {
                value = match_pattern_list(out_.user.value_or(local_.name), c.patterns, false) == 1;
            } else if (c.name == "localuser") {
                value = match_pattern_list(local_.name, c.patterns, false) == 1;
            }
            if (value == c.negated) result = false;
        }
        return result;
    }

    void option(const ConfigLine& line) {
        if (!line.error.empty()) {
            if (out_.error.empty()) out_.error = line.error;
            return;
        }
        const std::string& keyword = line.keyword;
        if (keyword == "hostname") {
            if (!out_.host_name) out_.host_name = line.args.front();
        } else if (keyword == "port") {
            if (!out_.port) out_.port = line.port;
        } else if (keyword == "user") {
            if (!out_.user) out_.user = line.args.front();
        } else if (keyword == "hostkeyalias") {
            if (!out_.host_key_alias) out_.host_key_alias = line.args.front();
        } else if (keyword == "identityfile") {
            const std::string& path = line.args.front();
            if (std::find(out_.identity_files.begin(), out_.identity_files.end(), path) == out_.identity_files.end()) {
                out_.identity_files.push_back(path);
            }
        } else if (keyword == "proxyjump") {
            // The first of ProxyJump and ProxyCommand wins. A line that is exactly "none"
            // rules out only a later ProxyJump; any other line (even "none" with a comment
            // after it, as ssh reads it) also rules out a later ProxyCommand.
            if (!jump_ && !command_) {
                jump_ = line.args.front();
                if (!is_none(line.rest)) {
                    command_ = "none";
                    command_from_jump_ = true;
                }
            }
        } else if (keyword == "proxycommand") {
            if (!command_) command_ = line.rest;
        }
    }

    const SshConfig& config_;
    const std::string& host_;
    const LocalUser& local_;
    HostOptions out_;
    bool active_ = true;
    std::optional<std::string> jump_;
    std::optional<std::string> command_;
    bool command_from_jump_ = false;
};

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

int match_pattern_list(std::string_view text, std::string_view list, bool lower_case) {
    bool positive = false;
    while (true) {
        auto comma = list.find(',');
        std::string_view piece = list.substr(0, comma);
        bool negated = piece.starts_with('!');
        if (negated) piece.remove_prefix(1);
        std::string pattern = lower_case ? lower(piece) : std::string(piece);
        if (wildcard_match(pattern, text)) {
            if (negated) return -1;
            positive = true;
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return positive ? 1 : 0;
}

HostOptions query_host(const SshConfig& config, const std::string& host, const LocalUser& local) {
    if (config.files.empty()) return {};
    return Walk(config, host, local).run();
}

}  // namespace velmora::keys::detail
