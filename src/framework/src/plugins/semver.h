#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]) and their precedence.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::framework::plugins {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> prerelease;  // dot-separated identifiers; empty for a release
    std::string text;                     // as given, without a leading "v"
};

// A leading "v" is accepted; build metadata is kept in `text` but has no precedence.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence of semantic versioning: numeric parts, then a release ranks above any of its
// pre-releases, then pre-release identifiers left to right (numeric below alphanumeric).
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace velmora::framework::plugins
