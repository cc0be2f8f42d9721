#pragma once
// The updater: fetches the release manifest, compares versions, downloads the installer,
// verifies its minisign signature and hands the verified file to the desktop. Blocking;
// run it off the UI thread.
//
// Manifest: {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url",
// "signature", "size"}}} or, for a single platform, "url", "signature" and "size" at the top
// level. "size" (the installer's length in bytes) may be left out.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/http_fetch.h"
#include "velmora/base/error.h"

namespace velmora::framework::plugins {

inline constexpr const char* kUpdaterTarget = "linux-x86_64";

// The most an installer download may hold when the manifest gives no size: far above any
// real installer of this program, far below what would fill a disk.
inline constexpr std::uint64_t kMaxInstallerBytes = 256ull << 20;

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // minisign public key (file text, its base64, or the key line)
    bool require_signed_version = true;
    std::string current_version;
    std::string target = kUpdaterTarget;
    std::uint64_t max_installer_bytes = kMaxInstallerBytes;  // when the manifest gives no size
};

struct Release {
    std::string version;          // announced, as written in the manifest (without "v")
    std::string current_version;  // the running version
    std::string notes;
    std::string date;
    std::string url;
    std::string signature;              // detached signature file, as text or its base64
    std::optional<std::uint64_t> size;  // the installer's length as the manifest gives it
};

// Rejects every endpoint that is not https. An endpoint on the loopback address is accepted
// over plain http as well: it never leaves the machine, and every installer still has to
// pass the signature check.
ErrorOr<void> check_endpoints(const std::vector<std::string>& endpoints);

// Parses a manifest; nothing when the announced version is not newer than the running one.
ErrorOr<std::optional<Release>> release_from_manifest(const std::string& body, const UpdaterSettings& settings);

// Tries each endpoint in turn (with "{{current_version}}" replaced) until one answers.
ErrorOr<std::optional<Release>> check_for_update(const UpdaterSettings& settings);

// Downloads the installer into a fresh private folder (mode 0700) below `parent`, no more
// than the release's size (or the settings' cap when it has none), verifies
// its signature against the settings' key and, when required, the signed version. Returns the
// verified file; an installer that fails any check is deleted and never returned.
ErrorOr<std::filesystem::path> download_and_verify(const Release& release, const UpdaterSettings& settings,
                                                   const std::filesystem::path& parent, const DownloadHooks& hooks);

// Checks a downloaded file against the release's signature (and signed version).
ErrorOr<void> verify_installer(const std::filesystem::path& file, const Release& release,
                               const UpdaterSettings& settings);

// Hands the verified installer to the desktop ("xdg-open" with an argument vector, never
// through a shell); the package installer then asks the user.
ErrorOr<void> open_installer(const std::filesystem::path& file);

// The private folder (0700) below which installers are kept: "updates" in the user's cache
// folder for the identifier ($XDG_CACHE_HOME, else ~/.cache). Folders of earlier downloads in
// it are removed, so that installers do not pile up. Fails when it cannot be made private.
ErrorOr<std::filesystem::path> installer_parent_folder(const std::string& identifier);

}  // namespace velmora::framework::plugins
