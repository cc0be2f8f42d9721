// The store file reader over arbitrary bytes. A text it accepts must survive the way back:
// written out and read again it gives the same records, and so does the JSON form that
// command results carry.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velmora/store/store.h"
#include "velmora/store/value_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::store;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto store = read_store_text(text);
    if (!store) return 0;

    auto again = read_store_text(write_store_pretty(*store));
    if (!again || !(*again == *store)) std::abort();

    auto from_json = store_from_json(nlohmann::json::parse(store_to_json(*store).dump()));
    if (!from_json || !(*from_json == *store)) std::abort();
    return 0;
}
