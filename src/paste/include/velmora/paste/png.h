#pragma once
// PNG encoding of a clipboard image, in memory.
#include <string>

#include <velmora/base/error.h>
#include <velmora/platform/clipboard.h>

namespace velmora::paste {

// A complete PNG file of the image: colour type RGBA (6), bit depth 8, not interlaced, and
// only the signature, IHDR, IDAT and IEND; compression and row filters at libpng's
// defaults. Fails with the encoder's own description (dimensions it cannot write, pixel
// data whose length does not fit the dimensions).
ErrorOr<std::string> encode_png(const platform::ClipboardImage& image);

}  // namespace velmora::paste
