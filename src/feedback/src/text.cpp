#include "text.h"

#include "velmora/base/utf8.h"

namespace velmora::feedback::detail {

std::string_view first_chars(std::string_view s, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < s.size(); ++n) i += utf8::decode(s, i).length;
    return s.substr(0, i);
}

}  // namespace velmora::feedback::detail
