#include "ssh_config.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <glob.h>
#include <netdb.h>

#include "text.h"
#include "velmora/platform/os_error.h"
#include "velmora/base/lines.h"
#include "velmora/base/utf8.h"
#include "velmora/platform/files.h"
#include <velmora/base/texts.h>

namespace velmora::keys::detail {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxIncludeDepth = 16;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_line_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The keyword of a line and the text after it, as ssh separates them: the keyword ends at
// white space, a quote or "="; after it one "=" may stand, with white space around it.
struct KeywordSplit {
    std::string keyword;
    std::string_view rest;
};

KeywordSplit split_keyword(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && is_line_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_line_space(line[i]) && line[i] != '"' && line[i] != '=') ++i;
    KeywordSplit out{std::string(line.substr(start, i - start)), {}};
    if (i >= line.size()) return out;
    bool equals = line[i] == '=';
    ++i;
    while (i < line.size() && is_line_space(line[i])) ++i;
    if (!equals && i < line.size() && line[i] == '=') {
        ++i;
        while (i < line.size() && is_line_space(line[i])) ++i;
    }
    out.rest = line.substr(i);
    return out;
}

// The arguments after the keyword: words split at spaces and tabs; single or double quotes
// group (and may start and stop inside a word); a backslash escapes a quote, a backslash
// and, outside quotes, a space; a word that starts with "#" ends the line. Nothing when a
// quote is left open.
std::optional<std::vector<std::string>> split_args(std::string_view s) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ' ' || s[i] == '\t') {
            ++i;
            continue;
        }
        if (s[i] == '#') break;
        std::string word;
        char quote = 0;
        for (; i < s.size(); ++i) {
            char c = s[i];
            if (c == '\\' && i + 1 < s.size() &&
                (s[i + 1] == '\'' || s[i + 1] == '"' || s[i + 1] == '\\' || (quote == 0 && s[i + 1] == ' '))) {
                word += s[++i];
            } else if (quote == 0 && (c == ' ' || c == '\t')) {
                break;
            } else if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (quote != 0 && c == quote) {
                quote = 0;
            } else {
                word += c;
            }
        }
        if (quote != 0) return std::nullopt;
        words.push_back(std::move(word));
    }
    return words;
}

// The words of a Match line, split the way ssh splits them there: at white space or one
// "=", double quotes grouping; a word that starts with "#" where a criterion would stand
// ends the line. Nothing when a quote is left open.
std::optional<std::vector<std::string>> split_match_words(std::string_view s) {
    std::vector<std::string> words;
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < s.size() && is_line_space(s[i])) ++i;
    };
    skip_space();
    while (i < s.size()) {
        std::string word;
        while (i < s.size() && !is_line_space(s[i]) && s[i] != '"' && s[i] != '=') word += s[i++];
        if (i < s.size() && s[i] == '"') {
            auto close = s.find('"', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            word.append(s.substr(i + 1, close - i - 1));
            i = close + 1;
            skip_space();
        } else if (i < s.size()) {
            bool equals = s[i] == '=';
            ++i;
            skip_space();
            if (!equals && i < s.size() && s[i] == '=') {
                ++i;
                skip_space();
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

// The options host import reads; every other keyword is set aside.
bool is_used_option(const std::string& keyword) {
    return keyword == "hostname" || keyword == "port" || keyword == "user" || keyword == "identityfile" ||
           keyword == "hostkeyalias" || keyword == "proxyjump" || keyword == "proxycommand";
}

// The Match criteria as ssh checks them; a structural fault is a message.
ErrorOr<std::vector<MatchCriterion>> match_criteria(const std::vector<std::string>& words) {
    std::vector<MatchCriterion> out;
    int attributes = 0;
    for (std::size_t i = 0; i < words.size();) {
        std::string_view word = words[i++];
        if (word.starts_with('#')) break;
        MatchCriterion c;
        c.negated = word.starts_with('!');
        if (c.negated) word.remove_prefix(1);
        c.name = lower(word);
        if (c.name == "all") {
            if (attributes > 1 || (i < words.size() && !words[i].empty() && !words[i].starts_with('#')))
                return fail(texts::kMatchAllAlone());
            out.push_back(std::move(c));
            return out;
        }
        ++attributes;
        if (c.name == "canonical" || c.name == "final") {
            c.name = "never";
            out.push_back(std::move(c));
            continue;
        }
        if (i >= words.size() || words[i].empty() || words[i].starts_with('#'))
            return fail(texts::kMatchWithoutValue(word));
        c.patterns = words[i++];
        if (c.name == "exec" || c.name == "tagged") {
            c.name = "never";  // a command is never run; tags are never set
        } else if (c.name != "host" && c.name != "originalhost" && c.name != "user" && c.name != "localuser") {
            return fail(texts::kUnknownMatch(word));
        }
        out.push_back(std::move(c));
    }
    if (attributes == 0) return fail(texts::kMatchWithoutCondition());
    return out;
}

struct Reader {
    SshConfig config;
    fs::path ssh_dir;

    ErrorOr<void> read(std::size_t index, std::string_view text, const std::string& source, int depth) {
        if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
        int number = 0;
        for (auto raw : split_lines(text)) {
            ++number;
            std::string where = texts::kConfigWhere(source, number);
            // A fault of a structural line: where it is, then what.
            auto at = [&](const std::string& what) { return fail(texts::kConfigAt(source, number, what)); };
            std::string_view line = raw;
            while (!line.empty() && (is_line_space(line.back()) || line.back() == '\f')) line.remove_suffix(1);
            auto split = split_keyword(line);
            if (split.keyword.empty() || split.keyword.starts_with('#')) continue;
            std::string keyword = lower(split.keyword);
            bool structural = keyword == "host" || keyword == "match" || keyword == "include";
            if (!structural && !is_used_option(keyword)) continue;  // set aside

            ConfigLine entry;
            entry.where = where;
            entry.keyword = keyword;
            entry.rest = std::string(split.rest);
            auto args = split.rest.empty()   ? std::optional<std::vector<std::string>>{}
                        : keyword == "match" ? split_match_words(split.rest)
                                             : split_args(split.rest);
            if (structural) {
                if (split.rest.empty()) return at(texts::kWithoutValue(split.keyword));
                if (!args) return at(texts::kOpenQuote());
                if (std::any_of(args->begin(), args->end(), [](const std::string& a) { return a.empty(); })) {
                    return at(texts::kEmptyValueAfter(split.keyword));
                }
            }
            if (keyword == "host") {
                entry.kind = ConfigLine::Kind::host;
                entry.args = std::move(*args);
            } else if (keyword == "match") {
                entry.kind = ConfigLine::Kind::match;
                auto criteria = match_criteria(*args);
                if (!criteria) return at(criteria.error().message);
                entry.criteria = std::move(*criteria);
            } else if (keyword == "include") {
                entry.kind = ConfigLine::Kind::include;
                if (depth >= kMaxIncludeDepth) return at(texts::kIncludeTooDeep());
                for (const auto& pattern : *args) {
                    auto included = include(pattern, depth, entry.files);
                    if (!included) return at(included.error().message);
                }
            } else {
                entry.kind = ConfigLine::Kind::option;
                option_value(entry, split.keyword, args);
            }
            config.files[index].push_back(std::move(entry));
        }
        return {};
    }

    // Checks an option's value the way ssh does; a fault is kept with the line, because it
    // only matters for the hosts the line applies to.
    static void option_value(ConfigLine& entry, const std::string& keyword,
                             const std::optional<std::vector<std::string>>& args) {
        if (entry.rest.empty()) {
            entry.error = texts::kWithoutValueAt(keyword, entry.where);
            return;
        }
        if (!args) {
            entry.error = texts::kOpenQuoteAt(entry.where);
            return;
        }
        // ProxyCommand takes the rest of the line as one command; ProxyJump a list of hosts.
        if (entry.keyword == "proxycommand" || entry.keyword == "proxyjump") {
            if (args->empty()) entry.error = texts::kWithoutValueAt(keyword, entry.where);
            entry.args = *args;
            return;
        }
        if (args->empty() || args->front().empty()) {
            entry.error = texts::kWithoutValueAt(keyword, entry.where);
        } else if (args->size() > 1) {
            entry.error = texts::kTooManyValues(keyword, entry.where);
        } else if (entry.keyword == "port") {
            entry.port = parse_port(args->front());
            if (!entry.port) entry.error = texts::kBadPort(args->front(), entry.where);
        }
        entry.args = *args;
    }

    // Reads the files an Include pattern names, in glob order. Relative patterns live in
    // the SSH folder; "~" is the home folder. A pattern that matches nothing is no fault.
    ErrorOr<void> include(const std::string& pattern, int depth, std::vector<std::size_t>& files) {
        std::string path = pattern;
        if (!path.starts_with('/') && !path.starts_with('~')) path = (ssh_dir / path).string();
        glob_t matches{};
        int rc = ::glob(path.c_str(), GLOB_TILDE, nullptr, &matches);
        std::vector<std::string> names;
        if (rc == 0) {
            for (std::size_t i = 0; i < matches.gl_pathc; ++i) names.emplace_back(matches.gl_pathv[i]);
        }
        globfree(&matches);
        if (rc != 0 && rc != GLOB_NOMATCH) return fail(texts::kIncludeUnreadable(pattern));
        for (const auto& name : names) {
            auto text = platform::read_whole_file(name);
            if (!text) {
                // Gone since the glob, or a folder the pattern also matched: ssh passes both over.
                if (text.error() == ENOENT || text.error() == EISDIR) continue;
                return fail(texts::kUnreadable(utf8::lossy_each_byte(name), platform::os_error_text(text.error())));
            }
            std::size_t index = config.files.size();
            config.files.emplace_back();
            files.push_back(index);
            auto read_ok = read(index, utf8::lossy_each_byte(*text), utf8::lossy_each_byte(name), depth + 1);
            if (!read_ok) return read_ok;
        }
        return {};
    }
};

void collect_patterns(const SshConfig& config, std::size_t index, std::vector<HostPattern>& out) {
    for (const auto& line : config.files[index]) {
        if (line.kind == ConfigLine::Kind::include) {
            for (auto file : line.files) collect_patterns(config, file, out);
        } else if (line.kind == ConfigLine::Kind::host) {
            for (const auto& arg : line.args) {
                if (arg.starts_with('!')) out.push_back({arg.substr(1), true});
                else out.push_back({arg, false});
            }
        }
    }
}

}  // namespace

std::optional<std::uint16_t> parse_port(const std::string& text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
        if (digits.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
        if (value == 0 || value > 65535) return std::nullopt;
        return static_cast<std::uint16_t>(value);
    }
    servent entry{};
    servent* found = nullptr;
    char buffer[4096];
    if (::getservbyname_r(text.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        int port = ntohs(static_cast<std::uint16_t>(found->s_port));
        if (port > 0 && port <= 65535) return static_cast<std::uint16_t>(port);
    }
    return std::nullopt;
}

ErrorOr<SshConfig> parse_ssh_config(std::string_view text, const fs::path& ssh_dir) {
    Reader reader;
    reader.ssh_dir = ssh_dir;
    reader.config.files.emplace_back();
    auto read_ok = reader.read(0, text, "config", 0);
    if (!read_ok) return std::unexpected(read_ok.error());
    return std::move(reader.config);
}

std::vector<HostPattern> host_patterns(const SshConfig& config) {
    std::vector<HostPattern> out;
    if (!config.files.empty()) collect_patterns(config, 0, out);
    return out;
}

}  // namespace velmora::keys::detail
