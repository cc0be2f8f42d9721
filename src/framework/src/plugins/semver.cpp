/*
 * Turns version text into a SemVer and ranks two of them. parse_semver peels the text from the
 * right, build metadata first and then the pre-release, until the three numbers are left, and a
 * malformed piece rejects the whole text. compare_semver relies on the parser having refused
 * numeric identifiers with leading zeros, so a SemVer filled in by hand must keep to that rule.
 */
#include "plugins/semver.h"

#include <algorithm>
#include <charconv>

namespace velmora::framework::plugins {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::optional<std::uint64_t> number(std::string_view s) {
    // "0" passes and "01" does not. A value above 2^64 - 1 makes from_chars report an error and is
    // refused, not wrapped.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and the callers then reject the empty one.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        auto pos = s.find(sep);
        out.push_back(s.substr(0, pos));
        if (pos == std::string_view::npos) break;
        s.remove_prefix(pos + 1);
    }
    return out;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
    SemVer v;
    v.text = std::string(text);
    std::string_view core = text;
    // The '+' is cut first because build metadata may contain '-': in "1.0.0+a-b" the dash does
    // not start a pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        for (auto id : split(core.substr(plus + 1), '.'))
            if (!valid_identifier(id)) return std::nullopt;
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        for (auto id : split(core.substr(dash + 1), '.')) {
            if (!valid_identifier(id)) return std::nullopt;
            if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
            v.prerelease.emplace_back(id);
        }
        core = core.substr(0, dash);
    }
    auto parts = split(core, '.');
    if (parts.size() != 3) return std::nullopt;
    auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
    if (!a || !b || !c) return std::nullopt;
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.prerelease.empty() != b.prerelease.empty())
        return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    for (size_t i = 0; i < std::min(a.prerelease.size(), b.prerelease.size()); ++i) {
        const auto& x = a.prerelease[i];
        const auto& y = b.prerelease[i];
        bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            // Without leading zeros the longer number is the larger, so "10" beats "9" by length,
            // and equal lengths compare correctly as text. Nothing is converted, so identifiers of
            // any length cannot overflow.
            if (x.size() != y.size()) return x.size() <=> y.size();
            if (auto c = x <=> y; c != 0) return c;
        } else if (xn != yn) {
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x <=> y; c != 0) {
            return c;
        }
    }
    // The shared identifiers are all equal here, so the longer list ranks higher: "rc" is below
    // "rc.1".
    return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace velmora::framework::plugins
