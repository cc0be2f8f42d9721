#include "ssh_tokens.h"

#include <cstdlib>
#include <openssl/evp.h>
#include <optional>
#include <pwd.h>
#include <vector>
#include <velmora/base/texts.h>

#include "velmora/base/hex.h"

namespace velmora::keys::detail {
namespace {

// %C: the hex SHA-1 of %l%h%p%r.
std::string connection_hash(const TokenValues& v) {
    std::string input = v.local_host + v.remote_host + v.port + v.remote_user;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr) != 1) return {};
    return hex_lower({digest, length});
}

std::optional<std::string> home_of(const std::string& user) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

}  // namespace

ErrorOr<std::string> expand_identity_file(std::string_view path, const TokenValues& v) {
    const std::string shown(path);
    std::string text(path);
    if (text.starts_with('~')) {
        auto slash = text.find('/');
        std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        std::string rest = slash == std::string::npos ? std::string() : text.substr(slash + 1);
        std::optional<std::string> home = user.empty() ? std::optional<std::string>(v.home) : home_of(user);
        if (!home || home->empty()) return fail(texts::kIdentityNoHome(shown));
        text = *home + (*home == "/" ? "" : "/") + rest;
    }
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
            auto end = text.find('}', i + 2);
            if (end == std::string::npos) return fail(texts::kIdentityOpenBrace(shown));
            std::string name = text.substr(i + 2, end - i - 2);
            const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
            if (value == nullptr) return fail(texts::kIdentityNoVariable(shown, name));
            out += value;
            i = end;
            continue;
        }
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 >= text.size()) return fail(texts::kIdentityTrailingPercent(shown));
        switch (text[++i]) {
            case '%': out += '%'; break;
            case 'C': out += connection_hash(v); break;
            case 'L': out += v.local_host.substr(0, v.local_host.find('.')); break;
            case 'i': out += v.uid; break;
            case 'k': out += v.key_alias; break;
            case 'l': out += v.local_host; break;
            case 'n': out += v.alias; break;
            case 'p': out += v.port; break;
            case 'd': out += v.home; break;
            case 'h': out += v.remote_host; break;
            case 'r': out += v.remote_user; break;
            case 'u': out += v.local_user; break;
            default: return fail(texts::kIdentityUnknownToken(shown, std::string(1, text[i])));
        }
    }
    return out;
}

}  // namespace velmora::keys::detail
