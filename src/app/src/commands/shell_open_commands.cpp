// Handing a web link, the licence file or the data folder to the desktop. Nothing waits
// for the opened program.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "commands.h"
#include "velmora/base/utf8.h"
#include "velmora/app/app_state.h"
#include "velmora/platform/desktop.h"
#include "velmora/platform/os_error.h"

namespace velmora::app::commands {

namespace {

// Only plain web addresses go to the desktop: an http or https prefix and no white space,
// control character or double quote anywhere, so the text can be nothing but one address.
bool plain_web_address(std::string_view url) {
    if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
    for (std::size_t i = 0; i < url.size();) {
        const auto d = utf8::decode(url, i);
        i += d.length;
        const char32_t c = d.code_point;
        if (utf8::is_space(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"') return false;
    }
    return true;
}

}  // namespace

void open_link(Call& call, open_link_args& args) {
    auto& [url] = args;
    if (plain_web_address(url)) (void)platform::open_with_desktop(url);
    call.resolve(nullptr);
}

void open_licenses(Call& call, open_licenses_args&) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return call.reject(platform::os_error_text(ec.value()));
    auto licences = exe.parent_path() / "LICENSES.txt";
    auto started = platform::open_with_desktop(licences.string());
    if (!started) return call.reject(started.error());
    call.resolve(nullptr);
}

void open_data_dir(Call& call, open_data_dir_args&) {
    // An absolute path, so that a relative data folder can never read as an option.
    std::error_code ec;
    auto dir = std::filesystem::absolute(call.state().data_dir, ec);
    if (ec) dir = call.state().data_dir;
    (void)platform::open_with_desktop(dir.string());
    call.resolve(nullptr);
}

}  // namespace velmora::app::commands
