#pragma once
// The SHA-256 of a file's whole content, read in chunks so that a file of gigabytes (a
// speech model) is never held in memory. It blocks: callers run it on the blocking pool.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>

namespace velmora::platform {

using Sha256 = std::array<std::uint8_t, 32>;

// Links followed; the errno of a failure to open or read.
std::expected<Sha256, int> sha256_file(const std::filesystem::path& path);

// The same for a file the caller has opened (and checked), read from its current offset
// to its end; the errno of a failure to read.
std::expected<Sha256, int> sha256_of(int fd);

}  // namespace velmora::platform
