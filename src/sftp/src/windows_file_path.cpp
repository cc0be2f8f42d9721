#include "velmora/sftp/windows_file_path.h"

#include <array>
#include <cctype>
#include <velmora/base/texts.h>

namespace velmora::sftp {

namespace {

bool reserved_device(std::string_view stem) {
    std::string upper;
    for (char c : stem) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static constexpr std::array<std::string_view, 4> plain{"CON", "PRN", "AUX", "NUL"};
    for (auto p : plain)
        if (upper == p) return true;
    if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
        upper[3] <= '9')
        return true;
    return false;
}

// Control characters U+0000-U+001F and U+007F-U+009F (the latter as UTF-8: C2 80-C2 9F).
bool has_forbidden_character(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = name[i];
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < name.size()) {
            unsigned char d = name[i + 1];
            if (d >= 0x80 && d <= 0x9F) return true;
        }
        switch (c) {
            case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
                return true;
            default: break;
        }
    }
    return false;
}

}  // namespace

ErrorOr<std::filesystem::path> windows_file_path(const std::filesystem::path& dir, std::string_view name) {
    const auto stem = name.substr(0, name.find('.'));
    if (name.empty() || reserved_device(stem) || name.back() == '.' || name.back() == ' ' ||
        has_forbidden_character(name)) {
        return fail(texts::kBadWindowsName(name));
    }
    return dir / std::filesystem::path(std::string(name));
}

}  // namespace velmora::sftp
