#pragma once
// Blocking HTTP(S) GETs through libcurl. Proxy settings come from the environment
// (http_proxy, https_proxy, all_proxy, no_proxy), as libcurl reads them, except that plain
// http to loopback always goes direct (platform::EndpointGuard). The
// address and every redirect target must be https, or http to loopback
// (platform::endpoint_allowed); anything else fails before it is contacted. Never call these
// on the UI thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "velmora/base/error.h"

namespace velmora::framework::plugins {

// The whole body as text; a status outside 200..299 fails. Bodies above `max_bytes` fail.
ErrorOr<std::string> http_get_text(const std::string& url, std::size_t max_bytes);

struct DownloadHooks {
    // Once, before the first chunk: the announced length, if any.
    std::function<void(std::optional<std::uint64_t> content_length)> on_start;
    // For every chunk written to the file.
    std::function<void(std::uint64_t chunk_length)> on_chunk;
};

// Streams the body into `target` (created or truncated, mode 0600). A body that grows past
// `max_bytes` as it arrives (whatever length it announced) ends the transfer and fails with
// `too_large`.
ErrorOr<void> http_download(const std::string& url, const std::filesystem::path& target, const DownloadHooks& hooks,
                            std::uint64_t max_bytes, const std::string& too_large);

}  // namespace velmora::framework::plugins
