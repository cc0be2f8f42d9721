#include "ssh_config.h"

#include <algorithm>
#include <charconv>
#include <glob.h>

#include "text.h"

namespace velmora::keys::detail {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxIncludeDepth = 16;

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Splits a configuration line into words, honouring double quotes; the keyword may be
// followed by "=" instead of white space. Nothing when a quote is left open.
std::optional<std::vector<std::string>> tokenize(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    bool first = true;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        if (i >= line.size()) break;
        if (!first && words.size() == 1 && line[i] == '=') {
            ++i;
            continue;
        }
        std::string word;
        bool quoted = false;
        while (i < line.size() && (quoted || !is_space(line[i]))) {
            char c = line[i];
            if (c == '"') {
                quoted = !quoted;
            } else if (first && !quoted && c == '=') {
                break;
            } else {
                word += c;
            }
            ++i;
        }
        if (quoted) return std::nullopt;
        words.push_back(std::move(word));
        if (first && i < line.size() && line[i] == '=') ++i;
        first = false;
    }
    return words;
}

struct Parser {
    SshConfig config;
    fs::path ssh_dir;

    ConfigBlock& current() {
        if (config.blocks.empty()) config.blocks.push_back(ConfigBlock{{{"*", false}}, true, false, {}});
        return config.blocks.back();
    }

    ErrorOr<void> parse(std::string_view text, const std::string& source, int depth) {
        int number = 0;
        for (auto raw : split_lines(text)) {
            ++number;
            auto where = [&] { return source + " Zeile " + std::to_string(number); };
            std::string_view line = raw;
            auto start = line.find_first_not_of(" \t\r\f\v");
            if (start == std::string_view::npos || line[start] == '#') continue;
            auto words = tokenize(line.substr(start));
            if (!words) return fail(where() + ": Anführungszeichen nicht geschlossen");
            if (words->empty()) continue;
            std::string keyword = lower((*words)[0]);
            std::vector<std::string> args(words->begin() + 1, words->end());
            if (keyword == "host") {
                if (args.empty()) return fail(where() + ": Host ohne Muster");
                ConfigBlock block;
                for (const auto& a : args) {
                    if (a.starts_with('!')) block.patterns.push_back({a.substr(1), true});
                    else block.patterns.push_back({a, false});
                }
                config.blocks.push_back(std::move(block));
            } else if (keyword == "match") {
                config.blocks.push_back(match_block(args));
            } else if (keyword == "include") {
                if (args.empty()) return fail(where() + ": Include ohne Datei");
                if (depth >= kMaxIncludeDepth) return fail(where() + ": Include zu tief verschachtelt");
                for (const auto& pattern : args) {
                    auto included = include(pattern, depth);
                    if (!included) return included;
                }
            } else {
                if (args.empty()) return fail(where() + ": " + (*words)[0] + " ohne Wert");
                current().options.emplace_back(std::move(keyword), std::move(args));
            }
        }
        return {};
    }

    // Match criteria are not evaluated beyond host names: "all" applies to every host,
    // "host"/"originalhost" list patterns, and anything else (exec among them, which would
    // run a command) makes the block never apply.
    static ConfigBlock match_block(const std::vector<std::string>& args) {
        ConfigBlock block;
        block.is_host_block = false;
        if (args.size() == 1 && lower(args[0]) == "all") {
            block.patterns.push_back({"*", false});
            return block;
        }
        for (std::size_t i = 0; i < args.size(); ++i) {
            std::string criterion = lower(args[i]);
            if ((criterion == "host" || criterion == "originalhost") && i + 1 < args.size()) {
                std::string_view list = args[++i];
                while (!list.empty()) {
                    auto comma = list.find(',');
                    std::string_view piece = list.substr(0, comma);
                    if (piece.starts_with('!')) block.patterns.push_back({std::string(piece.substr(1)), true});
                    else if (!piece.empty()) block.patterns.push_back({std::string(piece), false});
                    if (comma == std::string_view::npos) break;
                    list.remove_prefix(comma + 1);
                }
            } else {
                block.never_applies = true;
            }
        }
        return block;
    }

    ErrorOr<void> include(const std::string& pattern, int depth) {
        std::string path = pattern;
        if (path.starts_with("~/")) {
            // The SSH folder's parent stands for the home folder here.
            path = (ssh_dir.parent_path() / path.substr(2)).string();
        } else if (!path.starts_with('/')) {
            path = (ssh_dir / path).string();
        }
        glob_t matches{};
        int rc = ::glob(path.c_str(), GLOB_NOCHECK, nullptr, &matches);
        std::vector<std::string> files;
        if (rc == 0) {
            for (std::size_t i = 0; i < matches.gl_pathc; ++i) files.emplace_back(matches.gl_pathv[i]);
        }
        globfree(&matches);
        for (const auto& file : files) {
            auto text = read_file(file);
            if (!text) continue;  // a missing included file is skipped, as ssh does
            auto parsed = parse(*text, file, depth + 1);
            if (!parsed) return parsed;
        }
        return {};
    }
};

bool block_applies(const ConfigBlock& block, const std::string& host) {
    if (block.never_applies) return false;
    bool positive = false;
    for (const auto& p : block.patterns) {
        if (!wildcard_match(p.text, host)) continue;
        if (p.negated) return false;
        positive = true;
    }
    return positive;
}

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

ErrorOr<SshConfig> parse_ssh_config(std::string_view text, const fs::path& ssh_dir) {
    Parser parser;
    parser.ssh_dir = ssh_dir;
    auto parsed = parser.parse(text, "config", 0);
    if (!parsed) return std::unexpected(parsed.error());
    return std::move(parser.config);
}

ErrorOr<HostOptions> query_host(const SshConfig& config, const std::string& host) {
    HostOptions out;
    bool have_jump = false;
    for (const auto& block : config.blocks) {
        if (!block_applies(block, host)) continue;
        for (const auto& [keyword, args] : block.options) {
            if (keyword == "hostname" && !out.host_name) {
                // %h stands for the name being looked up, %% for a percent sign.
                std::string value;
                const std::string& raw = args[0];
                for (std::size_t i = 0; i < raw.size(); ++i) {
                    if (raw[i] == '%' && i + 1 < raw.size() && raw[i + 1] == 'h') {
                        value += host;
                        ++i;
                    } else if (raw[i] == '%' && i + 1 < raw.size() && raw[i + 1] == '%') {
                        value += '%';
                        ++i;
                    } else {
                        value += raw[i];
                    }
                }
                out.host_name = std::move(value);
            } else if (keyword == "port" && !out.port) {
                unsigned value = 0;
                const std::string& raw = args[0];
                auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
                if (ec != std::errc() || p != raw.data() + raw.size() || value == 0 || value > 65535) {
                    return fail("Port „" + raw + "“ für " + host + " ist keine Portnummer");
                }
                out.port = static_cast<std::uint16_t>(value);
            } else if (keyword == "user" && !out.user) {
                out.user = args[0];
            } else if (keyword == "identityfile") {
                out.identity_files.insert(out.identity_files.end(), args.begin(), args.end());
            } else if (keyword == "proxyjump" && !have_jump) {
                have_jump = true;
                out.proxy_jump = lower(args[0]) != "none";
            }
        }
    }
    return out;
}

}  // namespace velmora::keys::detail
