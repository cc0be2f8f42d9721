// The paste pieces that need no server: names and candidates, the paste folder's levels,
// the PNG encoding and the reading of a text/uri-list.
#include <gtest/gtest.h>

#include <velmora/paste/clipboard_readers.h>
#include <velmora/paste/names.h>
#include <velmora/paste/paste_folder.h>
#include <velmora/paste/png.h>
#include <velmora/platform/clipboard.h>

#include "png_check.h"

namespace velmora::paste {
namespace {

using testing::decode_rgba;
using testing::png_layout;

// Counts from 1, where 1 stands for the name without a number.
std::string nth(std::string_view folder, std::string_view name, std::uint32_t n) {
    return candidate_path(folder, name, split_name(name), n);
}

TEST(PasteNames, TheSeriesOfCandidates) {
    // The split is at the last dot unless that dot comes first. "notes." has an empty extension
    // and keeps its dot after the number; "..x" splits into "." and "x", which gives ".-2.x".
    struct Case {
        std::string name, first, second, third;
    } cases[] = {
        {"report.pdf", "/h/p/report.pdf", "/h/p/report-2.pdf", "/h/p/report-3.pdf"},
        {".bashrc", "/h/p/.bashrc", "/h/p/.bashrc-2", "/h/p/.bashrc-3"},
        {"Makefile", "/h/p/Makefile", "/h/p/Makefile-2", "/h/p/Makefile-3"},
        {"archive.tar.gz", "/h/p/archive.tar.gz", "/h/p/archive.tar-2.gz", "/h/p/archive.tar-3.gz"},
        {"notes.", "/h/p/notes.", "/h/p/notes-2.", "/h/p/notes-3."},
        {"..x", "/h/p/..x", "/h/p/.-2.x", "/h/p/.-3.x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nth("/h/p", c.name, 1), c.first) << c.name;
        EXPECT_EQ(nth("/h/p", c.name, 2), c.second) << c.name;
        EXPECT_EQ(nth("/h/p", c.name, 3), c.third) << c.name;
    }
    // The root resolves to the empty folder text: files read /name.
    EXPECT_EQ(nth("", "x.png", 1), "/x.png");
    EXPECT_EQ(nth("", "x.png", 12), "/x-12.png");
}

TEST(PasteNames, RefusedAndAcceptedNames) {
    // A backslash is refused like a slash, although Linux allows it in names. Of the names made
    // only of dots, "." and ".." are refused while "..." is an ordinary name.
    for (std::string bad : {"", ".", "..", "a/b", "a\\b", "/", "../x"}) {
        auto refusal = name_refusal(bad);
        ASSERT_TRUE(refusal) << bad;
        EXPECT_EQ(*refusal, "„" + bad + "“ ist kein gültiger Dateiname.");
    }
    for (std::string good : {"a:b.png", "my file.txt", "...", ".x", "bild-2026-01-02 03:04:05.png"}) {
        EXPECT_FALSE(name_refusal(good)) << good;
    }
}

TEST(PasteNames, LocalFileNames) {
    // Trailing slashes and a final "." are skipped, but a final ".." yields no name. The empty
    // result is one that name_refusal turns down.
    struct Case {
        std::string local, name;
    } cases[] = {
        {"/home/u/report.pdf", "report.pdf"},
        {"/home/u/dir/", "dir"},
        {"/home/u/dir//", "dir"},
        {"report.pdf", "report.pdf"},
        {"/", ""},
        {"/home/u/..", ""},
        {"/home/u/x/.", "x"},
        {".", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(local_file_name(c.local), c.name) << c.local;
}

TEST(PasteFolder, PathAndLevels) {
    // Paths under "~/" come back relative, without the prefix, and "." stands for the home itself.
    // Surrounding blanks are trimmed, including the no-break space and the em space of the last
    // case. "~user" is not expanded.
    struct Case {
        std::string dir, path;
    } cases[] = {
        {"~/velmora-paste", "velmora-paste"},
        {"", "."},
        {"   ", "."},
        {"~", "."},
        {" ~ ", "."},
        {"~/", ""},
        {"/", "/"},
        {"~user/x", "~user/x"},
        {"\u00a0/srv/drop\u2003", "/srv/drop"},
    };
    for (const auto& c : cases) EXPECT_EQ(paste_folder_path(c.dir), c.path) << c.dir;
    using V = std::vector<std::string>;
    // Parents come before children, so the levels can be created in this order. An absolute path
    // keeps its leading slash in each level.
    EXPECT_EQ(folder_levels("a/b/c"), (V{"a", "a/b", "a/b/c"}));
    EXPECT_EQ(folder_levels("/srv/x"), (V{"/srv", "/srv/x"}));
    EXPECT_EQ(folder_levels("."), (V{"."}));
    EXPECT_EQ(folder_levels("/"), (V{"/"}));
    EXPECT_EQ(folder_levels(""), V{});
}

// Rows from top to bottom, four bytes per pixel. The casts wrap at 256: x = 7 gives 259, stored as
// 3. Pixel (1, 2) has alpha 0 but the colour 37, 118, 39, so an encoder that cleared the colour of
// transparent pixels would fail the comparison.
platform::ClipboardImage gradient(std::uint32_t w, std::uint32_t h) {
    platform::ClipboardImage image{w, h, {}};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            image.rgba.push_back(std::uint8_t(x * 37));
            image.rgba.push_back(std::uint8_t(y * 59));
            image.rgba.push_back(std::uint8_t((x ^ y) * 13));
            image.rgba.push_back(std::uint8_t((x + y) % 3 == 0 ? 0 : (x * 7 + y) % 256));  // transparent ones too
        }
    return image;
}

TEST(PastePng, OnlyTheFourChunksAndTheSamePixels) {
    // A single pixel, odd sides, and a width that does not fit in one byte.
    for (auto [w, h] : {std::pair{1u, 1u}, {31u, 17u}, {300u, 2u}}) {
        const auto image = gradient(w, h);
        auto png = encode_png(image);
        ASSERT_TRUE(png) << png.error().message;
        auto layout = png_layout(*png);
        ASSERT_TRUE(layout);
        EXPECT_EQ(testing::folded(layout->chunks), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
        EXPECT_EQ(layout->width, w);
        EXPECT_EQ(layout->height, h);
        EXPECT_EQ(layout->colour_type, 6);
        EXPECT_EQ(layout->bit_depth, 8);
        EXPECT_EQ(layout->interlace, 0);
        auto pixels = decode_rgba(*png);
        ASSERT_TRUE(pixels);
        EXPECT_EQ(*pixels, image.rgba);
    }
}

TEST(PastePng, RefusedImagesGiveTheEncoderText) {
    // 2 x 2 pixels of 4 bytes need 16, so this is one byte short.
    auto wrong_length = encode_png({2, 2, std::vector<std::uint8_t>(15)});
    ASSERT_FALSE(wrong_length);
    EXPECT_EQ(wrong_length.error().message, "image data of 15 bytes does not fit 2x2 RGBA pixels");
    // Zero width needs zero bytes, so the empty data fits and the refusal comes from the header
    // check instead.
    auto zero = encode_png({0, 5, {}});
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message, "Invalid IHDR data: Image width is zero in IHDR");

    // An image that was read but cannot be encoded is an error, with the encoder's text behind a
    // prefix.
    auto wrapped = read_clipboard_png([] {
        return ErrorOr<platform::ClipboardImage>(platform::ClipboardImage{0, 5, {}});
    });
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().message, "Bild nicht als PNG kodierbar: " + zero.error().message);
    // A reader that fails counts as "no image": the call succeeds and holds an empty optional.
    auto none = read_clipboard_png([] { return ErrorOr<platform::ClipboardImage>(fail("no image")); });
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(ClipboardUriList, LocalFilesInOrder) {
    // "localhost" counts as local, another host does not. An escape that decodes to a slash or a
    // NUL drops its entry, since no file name can contain either. The last line counts without a
    // line end.
    const std::string list =
        "# copied by a file manager\r\n"
        "file:///home/u/report.pdf\r\n"
        "file:///home/u/my%20file%C3%A4.txt\r\n"
        "http://example.com/x.txt\r\n"
        "file://otherhost/etc/passwd\r\n"
        "file://localhost/srv/a\r\n"
        "file:///home/u/bad%2Fslash\r\n"
        "file:///home/u/nul%00x\r\n"
        "\r\n"
        "file:///home/u/last";
    const std::vector<std::filesystem::path> expected{"/home/u/report.pdf", "/home/u/my file\xC3\xA4.txt", "/srv/a",
                                                      "/home/u/last"};
    EXPECT_EQ(platform::local_paths_from_uri_list(list), expected);
    EXPECT_TRUE(platform::local_paths_from_uri_list("").empty());
    // Lines that are not file URIs are passed over, so other clipboard text gives an empty list.
    EXPECT_TRUE(platform::local_paths_from_uri_list("x-special/nautilus-clipboard\ncopy\n").empty());
}

}  // namespace
}  // namespace velmora::paste
