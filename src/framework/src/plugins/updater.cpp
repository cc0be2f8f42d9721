/*
 * Finds, downloads, checks and opens an update. check_for_update fetches a manifest, and
 * release_from_manifest turns it into a Release, or into nothing when the announced version is not
 * newer. installer_parent_folder prepares a private folder and has to run before
 * download_and_verify, which puts the installer into a fresh subfolder and returns its path only
 * once verify_installer accepts it. open_installer makes no check of its own, so it must be given
 * that path.
 */
#include "plugins/updater.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "plugins/minisign.h"
#include "plugins/semver.h"
#include "velmora/platform/spawn.h"
#include "velmora/platform/web_endpoint.h"

namespace velmora::framework::plugins {
namespace {

constexpr std::size_t kMaxManifest = 4 << 20;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a value that itself contains `from` is not
    // expanded again and the loop ends.
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// A missing field and one of another type both give an empty string, which the callers treat as
// absent.
std::string string_field(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return (it != o.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// A file name for the installer from the last segment of its URL, limited to harmless
// characters so that it can neither leave the private folder nor start with a dot.
std::string installer_file_name(const std::string& url) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    auto slash = path.find_last_of('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string name;
    for (char c : last) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == '_' || c == '+';
        name += ok ? c : '_';
    }
    while (!name.empty() && name.front() == '.') name.erase(name.begin());
    if (name.empty()) name = "velmora-update";
    return name.substr(0, 200);
}

}  // namespace

ErrorOr<void> check_endpoints(const std::vector<std::string>& endpoints) {
    if (endpoints.empty()) return fail("Updater does not have any endpoints set.");
    // The whole list is checked before the first request, so one refused endpoint fails the check
    // even if an earlier one would have answered.
    for (const auto& e : endpoints) {
        if (platform::endpoint_allowed(e)) continue;
        return fail("The configured updater endpoint must use a secure protocol like `https`.");
    }
    return {};
}

ErrorOr<std::optional<Release>> release_from_manifest(const std::string& body, const UpdaterSettings& settings) {
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object()) return fail("The update manifest is not a JSON object.");
    auto announced = parse_semver(string_field(doc, "version"));
    if (!announced) return fail("The update manifest does not announce a valid semantic version.");
    auto current = parse_semver(settings.current_version);
    if (!current) return fail("The running version is not a valid semantic version.");
    // Decided before the platform entry is looked at, so a program that is up to date does not
    // fail over a manifest without its platform. From 1.9.0, 1.10.0 is offered; from 1.2.0,
    // 1.2.0+7 is not, as build metadata does not rank.
    if (compare_semver(*announced, *current) != std::strong_ordering::greater) return std::nullopt;

    Release r;
    r.version = announced->text;
    r.current_version = current->text;
    r.notes = string_field(doc, "notes");
    r.date = string_field(doc, "pub_date");
    const nlohmann::json* entry = nullptr;
    if (auto p = doc.find("platforms"); p != doc.end() && p->is_object()) {
        if (auto t = p->find(settings.target); t != p->end() && t->is_object()) entry = &*t;
    }
    // A manifest without an entry for this target may describe a single release at its top level.
    // Address, signature and size are then all read from there, never mixed from both places.
    if (!entry && doc.contains("url")) entry = &doc;
    if (!entry) return fail("The update manifest has no release for the platform `" + settings.target + "`.");
    r.url = string_field(*entry, "url");
    r.signature = string_field(*entry, "signature");
    if (r.url.empty() || r.signature.empty())
        return fail("The update manifest's release for `" + settings.target + "` lacks its url or signature.");
    if (auto size = entry->find("size"); size != entry->end()) {
        // A size that is present but negative, fractional or not a number is an error and does not
        // fall back to the general cap, because this value becomes the download's limit.
        if (!size->is_number_unsigned())
            return fail("The update manifest's release for `" + settings.target + "` has an invalid size.");
        r.size = size->get<std::uint64_t>();
    }
    return r;
}

ErrorOr<std::optional<Release>> check_for_update(const UpdaterSettings& settings) {
    if (auto ok = check_endpoints(settings.endpoints); !ok) return std::unexpected(ok.error());
    Error last{"Could not fetch a valid release JSON from the remote."};
    for (const auto& endpoint : settings.endpoints) {
        std::string url = replace_all(endpoint, "{{current_version}}", settings.current_version);
        url = replace_all(url, "{{target}}", "linux");
        url = replace_all(url, "{{arch}}", "x86_64");
        auto body = http_get_text(url, kMaxManifest);
        if (!body) {
            last = body.error();
            continue;
        }
        // The first endpoint that delivers a body settles the result, even if its manifest is
        // invalid or announces nothing newer. Later endpoints are tried only when fetching fails,
        // and the last fetch error is the one reported.
        return release_from_manifest(*body, settings);
    }
    return std::unexpected(last);
}

ErrorOr<void> verify_installer(const std::filesystem::path& file, const Release& release,
                               const UpdaterSettings& settings) {
    auto key = parse_minisign_public_key(settings.pubkey);
    if (!key) return std::unexpected(key.error());
    auto sig = parse_minisign_signature(release.signature);
    if (!sig) return std::unexpected(sig.error());
    auto comment = verify_minisign_file(file, *sig, *key);
    if (!comment) return std::unexpected(comment.error());
    if (!settings.require_signed_version) return {};
    // A good signature shows that the installer was signed, not which version it is, and the
    // announced version comes from the unsigned manifest. The signed comment closes that gap: an
    // older signed installer announced as a newer release is refused here.
    auto version = signed_version(*comment);
    if (!version)
        return fail(
            "The update signature does not specify the version it was signed for, which "
            "`requireSignedVersion` requires. Re-sign and re-publish this release, or "
            "disable `requireSignedVersion`.");
    auto signed_semver = parse_semver(*version);
    auto announced = parse_semver(release.version);
    // Equal precedence is not enough, since 1.2.0+a and 1.2.0+b rank the same; the texts must
    // match as well. Both texts have lost a leading "v", so "v1.2.0" still matches "1.2.0".
    bool same = signed_semver && announced &&
                compare_semver(*signed_semver, *announced) == std::strong_ordering::equal &&
                signed_semver->text == announced->text;
    if (!same)
        return fail("The update was signed for version " + *version + " but the update endpoint announced version " +
                    release.version +
                    ". The endpoint response may have been tampered with to force installing a "
                    "different release.");
    return {};
}

ErrorOr<std::filesystem::path> installer_parent_folder(const std::string& identifier) {
    namespace fs = std::filesystem;
    fs::path cache;
    // A relative XDG_CACHE_HOME is ignored, as it would depend on the current folder.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg && xdg[0] == '/') cache = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home) cache = fs::path(home) / ".cache";
    else return fail("The update folder could not be created: no home folder is known.");
    fs::path parent = cache / identifier / "updates";
    std::error_code ec;
    // The error code is not read here: the lstat below judges the result, whether the folder is
    // new or was already there.
    fs::create_directories(parent, ec);
    struct stat st {};
    // The folder must be a real folder of this user; a link or a foreign folder is refused.
    if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return fail("The update folder could not be created: " + parent.string());
    if ((st.st_mode & 0777) != 0700 && ::chmod(parent.c_str(), 0700) != 0)
        return fail(std::string("The update folder could not be made private: ") + std::strerror(errno));
    // This also deletes an installer that an earlier download_and_verify returned, so a path from
    // before this call must not be used after it.
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
        if (entry.path().filename().string().starts_with("velmora-update-")) fs::remove_all(entry.path(), ec);
    }
    return parent;
}

ErrorOr<std::filesystem::path> download_and_verify(const Release& release, const UpdaterSettings& settings,
                                                   const std::filesystem::path& parent, const DownloadHooks& hooks) {
    std::string pattern = (parent / "velmora-update-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)  // mkdtemp creates the folder with mode 0700
        return fail(std::string("The update folder could not be created: ") + std::strerror(errno));
    std::filesystem::path folder = pattern;
    std::filesystem::path file = folder / installer_file_name(release.url);
    auto cleanup = [&] {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    };
    // Nothing about the installer is trusted before its signature is checked, so its length is
    // held to what the manifest states (or the cap) while it arrives: a server that never
    // stops sending fills neither the disk nor, later, the signature check's memory.
    const std::uint64_t bound = release.size.value_or(settings.max_installer_bytes);
    const std::string too_large = release.size ? "The update's installer is larger than the " + std::to_string(bound) +
                                                     " bytes the update manifest gives."
                                               : "The update's installer is larger than " + std::to_string(bound) +
                                                     " bytes, the most the updater downloads.";
    if (auto got = http_download(release.url, file, hooks, bound, too_large); !got) {
        cleanup();
        return std::unexpected(got.error());
    }
    if (auto ok = verify_installer(file, release, settings); !ok) {
        cleanup();
        return std::unexpected(ok.error());
    }
    // The folder stays on success, and removing it is no longer this function's task; both failure
    // paths above have deleted it with whatever was written.
    return file;
}

ErrorOr<void> open_installer(const std::filesystem::path& file) {
    // The installer's handler starts with only standard input, output and error: no socket
    // or file of ours stays open in a program that outlives us.
    auto status = platform::run_program({"xdg-open", file.string()});
    if (!status) return fail("The installer could not be started: " + status.error().message);
    if (*status != 0) return fail("The installer could not be started: xdg-open failed.");
    return {};
}

}  // namespace velmora::framework::plugins
