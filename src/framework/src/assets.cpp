#include "velmora/framework/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace velmora::framework {

const Asset* AssetTable::find(std::string_view path) const {
    auto it = std::lower_bound(files.begin(), files.end(), path,
                               [](const Asset& a, std::string_view p) { return a.path < p; });
    if (it == files.end() || it->path != path) return nullptr;
    return &*it;
}

std::optional<std::string> decompress(const Asset& asset) {
    std::string out(asset.size, '\0');
    std::size_t size = out.size();
    auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
    return out;
}

}  // namespace velmora::framework
