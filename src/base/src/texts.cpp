#include "velmora/base/texts.h"

namespace velmora::texts::detail {

std::string fill(std::string_view text, const std::string* values, std::size_t count) {
    std::string out;
    out.reserve(text.size() + 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{' && i + 2 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9' && text[i + 2] == '}') {
            const std::size_t slot = static_cast<std::size_t>(text[i + 1] - '0');
            if (slot < count) {
                out += values[slot];
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace velmora::texts::detail
