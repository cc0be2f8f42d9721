// The store file reader over arbitrary UTF-8 text (the file's loader refuses other bytes
// before the reader sees them). A text it accepts must survive the way back: written out
// and read again it gives the same records, and so does the JSON form that command
// results carry.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velmora/store/store.h"
#include "velmora/store/value_read.h"

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80                   ? 1
                        : (c >= 0xC2 && c <= 0xDF) ? 2
                        : (c >= 0xE0 && c <= 0xEF) ? 3
                        : (c >= 0xF0 && c <= 0xF4) ? 4
                                                   : 0;
        if (n == 0 || i + n > s.size()) return false;
        std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::store;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!valid_utf8(text)) return 0;
    auto store = read_store_text(text);
    if (!store) return 0;
    // What the reader accepts is text the writer can carry unchanged.
    for (const auto& host : store->hosts) {
        if (!valid_utf8(host.name) || !valid_utf8(host.address) || !valid_utf8(host.user) || !valid_utf8(host.key_path))
            std::abort();
    }

    auto again = read_store_text(write_store_pretty(*store));
    if (!again || !(*again == *store)) std::abort();

    auto from_json = store_from_json(nlohmann::json::parse(store_to_json(*store).dump()));
    if (!from_json || !(*from_json == *store)) std::abort();
    return 0;
}
