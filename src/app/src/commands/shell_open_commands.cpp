// Handing a web link, the licence file or the data folder to the desktop. Nothing waits
// for the opened program.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "commands.h"
#include "velmora/app/app_state.h"
#include "velmora/platform/desktop.h"
#include "velmora/platform/os_error.h"

namespace velmora::app::commands {

namespace {

// Decodes the next UTF-8 code point; an invalid sequence yields U+FFFD for one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    unsigned char c = s[i];
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

bool unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Only plain web addresses go to the desktop: an http or https prefix and no white space,
// control character or double quote anywhere, so the text can be nothing but one address.
bool plain_web_address(std::string_view url) {
    if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
    for (std::size_t i = 0; i < url.size();) {
        char32_t c = next_code_point(url, i);
        if (unicode_space(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"') return false;
    }
    return true;
}

}  // namespace

void open_link(Call& call) {
    VELMORA_DECODE(url, call.text("url"));
    if (plain_web_address(url)) (void)platform::open_with_desktop(url);
    call.resolve(nullptr);
}

void open_licenses(Call& call) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return call.reject(platform::os_error_text(ec.value()));
    auto licences = exe.parent_path() / "LICENSES.txt";
    auto started = platform::open_with_desktop(licences.string());
    if (!started) return call.reject(started.error());
    call.resolve(nullptr);
}

void open_data_dir(Call& call) {
    // An absolute path, so that a relative data folder can never read as an option.
    std::error_code ec;
    auto dir = std::filesystem::absolute(call.state().data_dir, ec);
    if (ec) dir = call.state().data_dir;
    (void)platform::open_with_desktop(dir.string());
    call.resolve(nullptr);
}

}  // namespace velmora::app::commands
