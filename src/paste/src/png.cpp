#include "velmora/paste/png.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

namespace velmora::paste {

namespace {

// What the libpng callbacks share with the encoder. Plain data only: libpng reports errors
// with longjmp, which must not skip any destructor.
struct Sink {
    std::string* out;
    char message[256];
    char warning[192];  // libpng names the bad field in a warning before its error
};

void on_error(png_structp png, png_const_charp text) {
    auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
    if (sink->warning[0]) {
        std::snprintf(sink->message, sizeof sink->message, "%s: %s", text ? text : "unknown error", sink->warning);
    } else {
        std::snprintf(sink->message, sizeof sink->message, "%s", text ? text : "unknown error");
    }
    png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp text) {
    auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
    std::snprintf(sink->warning, sizeof sink->warning, "%s", text ? text : "");
}

void on_write(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
    bool grown = true;
    try {
        sink->out->append(reinterpret_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
        grown = false;
    }
    if (!grown) png_error(png, "out of memory");
}

void on_flush(png_structp) {}

// Returns false with sink->message set when libpng gave up. Nothing in this frame has a
// destructor, so the longjmp back into it is safe.
bool write_png(Sink* sink, png_uint_32 width, png_uint_32 height, const std::uint8_t* rgba) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, on_error, on_warning);
    if (!png) {
        std::snprintf(sink->message, sizeof sink->message, "%s", "cannot create the encoder");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(sink->message, sizeof sink->message, "%s", "cannot create the encoder");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, sink, on_write, on_flush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const std::size_t stride = std::size_t{4} * width;
    for (png_uint_32 y = 0; y < height; ++y) {
        png_write_row(png, const_cast<png_bytep>(rgba + stride * y));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

ErrorOr<std::string> encode_png(const platform::ClipboardImage& image) {
    const unsigned long long expected = 4ull * static_cast<unsigned long long>(image.width) *
                                        static_cast<unsigned long long>(image.height);
    if (image.rgba.size() != expected) {
        return fail("image data of " + std::to_string(image.rgba.size()) + " bytes does not fit " +
                    std::to_string(image.width) + "x" + std::to_string(image.height) + " RGBA pixels");
    }
    std::string out;
    Sink sink{&out, {}, {}};
    if (!write_png(&sink, image.width, image.height, image.rgba.data())) return fail(sink.message);
    return out;
}

}  // namespace velmora::paste
