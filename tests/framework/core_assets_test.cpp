// The embedded page files: keys, Brotli round trip, the vendored terminal files and the
// policy hashes of the scripts.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "velmora/framework/assets.h"
#include "scratch_dir.h"

using namespace velmora::framework;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) { return velmora::testing::read_file(p); }

// Builds a Content-Security-Policy source as the policy spells it, with the single quotes as part
// of the text.
std::string hash_source(const std::string& content) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr);
    // 32 bytes become 44 Base64 characters, and EVP_EncodeBlock adds a terminator.
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, 32);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

}  // namespace

// Walks the source folder and looks each file up in the table, so a page file that was added but
// not embedded fails here.
TEST(Assets, EveryPageFileIsEmbeddedUnderItsPath) {
    const auto& table = embedded_assets();
    fs::path ui = fs::path(VELMORA_SOURCE_DIR) / "ui";
    if (!fs::exists(ui)) GTEST_SKIP() << "no page folder";
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(ui)) {
        if (!entry.is_regular_file()) continue;
        // For example, ui/index.html becomes "/index.html"; generic_string keeps forward slashes
        // on any platform.
        std::string key = "/" + fs::relative(entry.path(), ui).generic_string();
        // The terminal files are left to the next test, since they are embedded without their
        // source-map lines.
        if (key.starts_with("/vendor/xterm/")) continue;
        ++count;
        const Asset* asset = table.find(key);
        ASSERT_NE(asset, nullptr) << key;
        auto content = decompress(*asset);
        ASSERT_TRUE(content) << key;
        EXPECT_EQ(*content, read(entry.path())) << key;
        // Compression has to pay off, except for tiny files, where the format's overhead may
        // outweigh the gain: a 10-byte file may take up to 63 bytes.
        EXPECT_LT(asset->compressed.size(), std::max<std::size_t>(asset->size, 64)) << key;
    }
    // Without this, an empty folder would pass.
    EXPECT_GT(count, 0u);
    EXPECT_EQ(table.find("/nope.js"), nullptr);
    const Asset* index = table.find("/index.html");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->mime, "text/html; charset=utf-8");
}

TEST(Assets, TerminalFilesComeFromThePinnedPackagesWithoutSourceMaps) {
    const auto& table = embedded_assets();
    for (const char* key : {"/vendor/xterm/xterm.js", "/vendor/xterm/xterm.css", "/vendor/xterm/addon-fit.js",
                            "/vendor/xterm/addon-search.js", "/vendor/xterm/addon-unicode11.js",
                            "/vendor/xterm/addon-web-links.js", "/vendor/xterm/LICENSE", "/vendor/xterm/VERSION.txt"}) {
        const Asset* asset = table.find(key);
        ASSERT_NE(asset, nullptr) << key;
        auto content = decompress(*asset);
        ASSERT_TRUE(content) << key;
        // VERSION.txt quotes the removed source-map lines, so it does contain the word.
        if (std::string_view(key) != "/vendor/xterm/VERSION.txt") {
            EXPECT_EQ(content->find("sourceMappingURL"), std::string::npos) << key;
        }
    }
    auto xterm = decompress(*table.find("/vendor/xterm/xterm.js"));
    auto original = read(fs::path(VELMORA_SOURCE_DIR) / "node_modules/@xterm/xterm/lib/xterm.js");
    // The comment is 33 bytes, plus one if a newline follows it. Comparing sizes shows that
    // nothing else was cut.
    EXPECT_EQ(xterm->size(), original.size() - std::string("//# sourceMappingURL=xterm.js.map").size() -
                                 (original.ends_with("\n") ? 1 : 0))
        << "only the source-map line is removed";
    auto note = decompress(*table.find("/vendor/xterm/VERSION.txt"));
    for (const char* line :
         {"@xterm/xterm 6.0.0", "@xterm/addon-fit 0.11.0", "@xterm/addon-search 0.16.0", "@xterm/addon-unicode11 0.9.0",
          "@xterm/addon-web-links 0.12.0", "/vendor/xterm/xterm.js: //# sourceMappingURL=xterm.js.map"}) {
        EXPECT_NE(note->find(line), std::string::npos) << line << "\n" << *note;
    }
}

TEST(Assets, EveryScriptHasItsPolicyHash) {
    const auto& table = embedded_assets();
    std::vector<std::string> expected;
    for (const auto& asset : table.files) {
        if (!asset.path.ends_with(".js")) continue;
        // Hashed after decompression, because a browser checks the script text it receives
        // decoded, not the Brotli data.
        expected.push_back(hash_source(*decompress(asset)));
    }
    std::vector<std::string> hashes(table.script_hashes.begin(), table.script_hashes.end());
    // The two lists may differ in order. Sorted, they must match entry for entry, so a missing
    // hash fails as much as a left-over one.
    std::sort(expected.begin(), expected.end());
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(hashes, expected);
    bool index_listed = false;
    for (const auto& h : table.html_hashes) {
        if (h.path == "/index.html") {
            index_listed = true;
            // The page is listed but has no inline hashes, so inline code that needs one would
            // show up here.
            EXPECT_TRUE(h.inline_hashes.empty());
        }
    }
    // Without the flag, a table that lacks the page would skip the check above unnoticed.
    EXPECT_TRUE(index_listed);
}
