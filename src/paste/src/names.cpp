#include "velmora/paste/names.h"
#include <velmora/base/texts.h>

namespace velmora::paste {

std::optional<std::string> name_refusal(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos) {
        return texts::kBadFileName(name);
    }
    return std::nullopt;
}

StemExt split_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string candidate_path(std::string_view folder, std::string_view name, const StemExt& parts, std::uint32_t n) {
    std::string path(folder);
    path += '/';
    if (n <= 1) return path.append(name);
    return path.append(parts.stem).append("-").append(std::to_string(n)).append(parts.ext);
}

std::string local_file_name(std::string_view local) {
    // Trailing separators and "." components do not count, as the path's own component
    // split sees them.
    for (;;) {
        while (!local.empty() && local.back() == '/') local.remove_suffix(1);
        if (local == ".") return {};
        if (local.size() >= 2 && local.ends_with("/.")) {
            local.remove_suffix(2);
            continue;
        }
        break;
    }
    const auto slash = local.rfind('/');
    std::string_view last = slash == std::string_view::npos ? local : local.substr(slash + 1);
    if (last == "..") return {};
    return std::string(last);
}

}  // namespace velmora::paste
