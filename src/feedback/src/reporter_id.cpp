// The pseudonymous reporter id: stable across reports while its file stays.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "text.h"
#include "velmora/base/fd.h"
#include "velmora/base/hex.h"
#include "velmora/base/utf8.h"
#include "velmora/feedback/feedback.h"

namespace velmora::feedback {

namespace {

constexpr std::string_view kIdPrefix = "velmora-reporter1";  // 17 bytes, hashed first
static_assert(kIdPrefix.size() == 17);

bool accepted(std::string_view id) {
    if (id.size() != 14 || !id.starts_with("u-")) return false;
    for (char c : id.substr(2)) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::string new_id(const std::filesystem::path& dir) {
    std::string input(kIdPrefix);
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    unsigned __int128 n = nanos < 0 ? 0 : static_cast<unsigned __int128>(nanos);
    for (int i = 0; i < 16; ++i) input += static_cast<char>(static_cast<unsigned char>(n >> (8 * i)));
    auto pid = static_cast<std::uint32_t>(::getpid());
    for (int i = 0; i < 4; ++i) input += static_cast<char>(static_cast<unsigned char>(pid >> (8 * i)));
    input += dir.string();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    return "u-" + hex_lower({digest, 6});
}

}  // namespace

std::string load_reporter_id(log::EventLog& log) {
    const auto& dir = log::log_dir(log);
    const auto file = dir / "reporter_id";
    {
        std::ifstream in(file, std::ios::binary);
        if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            const std::string text = ss.str();
            if (utf8::valid(text)) {
                auto trimmed = utf8::trim_space(text);
                if (accepted(trimmed)) return std::string(trimmed);
            }
        }
    }
    std::string id = new_id(dir);
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    if (const Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)); fd) {
        ssize_t written = ::write(fd.get(), id.data(), id.size());
        (void)written;
    }
    return id;
}

}  // namespace velmora::feedback
