// The application context and the command authority of the window "main".
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "velmora/framework/context.h"

using namespace velmora::framework;

namespace {

// Each test builds its own context with generate_context(embedded_assets()) and compares it with
// fixed expectations: window and policy, updater settings, the operations granted to the window
// main, and the icon. The decoder here serves the updater test, which unwraps the public key in
// two layers: first the whole key file, then the key line found inside it. Sizes are asserted
// before anything is indexed, so a wrong count ends the test instead of reading out of range. No
// test depends on the result of another.
std::string base64_decode(const std::string& text) {
    std::string out(text.size(), '\0');
    // Four characters become three bytes, so a buffer as long as the text is large enough. The
    // return value is the byte count, or negative for malformed input.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // Rejected input becomes an empty string, which the callers notice through their own newline
    // and size assertions.
    if (n < 0) return {};
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t pad = 0;
    // For "QQ==" the decoder reports 3 bytes; both checks match, pad is 2, and the resize keeps
    // the single byte "A".
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

}  // namespace

TEST(Context, NamesWindowAndPolicy) {
    auto ctx = generate_context(embedded_assets());
    EXPECT_EQ(ctx.product_name, "Velmora");
    EXPECT_EQ(ctx.version, "0.21.1");
    EXPECT_EQ(ctx.identifier, "app.velmora.desktop");
    ASSERT_EQ(ctx.windows.size(), 1u);
    const auto& w = ctx.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Velmora");
    EXPECT_EQ(w.width, 1100);
    EXPECT_EQ(w.height, 700);
    EXPECT_EQ(w.min_width, 700);
    EXPECT_EQ(w.min_height, 400);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.drag_drop);
    EXPECT_FALSE(w.zoom_hotkeys);
    // Only the start of the policy is compared; the sources that follow connect-src are left open.
    EXPECT_TRUE(ctx.security.csp.starts_with("default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src "));
    EXPECT_EQ(ctx.security.csp_exempt, std::vector<std::string>{"style-src"});
    // Compares addresses: the context must point at the embedded assets themselves, not at a copy.
    EXPECT_EQ(ctx.assets, &embedded_assets());
}

TEST(Context, UpdaterSettings) {
    auto ctx = generate_context(embedded_assets());
    auto json = ctx.updater.to_json();
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    // Comparing the whole key list makes a surplus key fail as well as a missing one.
    EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "requireSignedVersion"}));
    ASSERT_EQ(ctx.updater.endpoints.size(), 1u);
    const auto& url = ctx.updater.endpoints[0];
    EXPECT_TRUE(url.starts_with("https://")) << url;
    // The version placeholder must still be in the address unexpanded when the context is
    // generated.
    EXPECT_NE(url.find("/velmora/dl/latest.json?v={{current_version}}"), std::string::npos) << url;
    EXPECT_TRUE(ctx.updater.require_signed_version);

    // 152 base64 characters of a minisign public-key file: a comment line ending with the key
    // id, then the key line (tag "Ed", 8-byte key id, 32-byte key) of 56 base64 characters.
    ASSERT_EQ(ctx.updater.pubkey.size(), 152u);
    auto file = base64_decode(ctx.updater.pubkey);
    auto nl = file.find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string comment = file.substr(0, nl);
    std::string key = file.substr(nl + 1);
    // A newline after the key line is optional; it is dropped so that the 56 characters can be
    // checked and decoded alone.
    if (!key.empty() && key.back() == '\n') key.pop_back();
    EXPECT_TRUE(comment.starts_with("untrusted comment: ")) << comment;
    EXPECT_EQ(key.size(), 56u);
    auto raw = base64_decode(key);
    // 56 characters without padding give 56 / 4 * 3 = 42 bytes, which is 2 + 8 + 32. The reads of
    // raw[2] to raw[9] below rely on this.
    ASSERT_EQ(raw.size(), 42u);
    EXPECT_EQ(raw.substr(0, 2), "Ed");
    char id[17];
    // The comment shows the key id as a number stored low byte first, so the bytes are printed
    // backwards: i = 0 takes raw[9], i = 7 takes raw[2]. The cast keeps bytes above 0x7F from
    // being sign-extended. Each terminator is overwritten by the next pair, and the last one lands
    // in id[16].
    for (int i = 0; i < 8; ++i) std::snprintf(id + 2 * i, 3, "%02X", static_cast<unsigned char>(raw[2 + 7 - i]));
    EXPECT_TRUE(comment.ends_with(id)) << comment << " vs " << id;
}

TEST(Context, AuthorityGrantsOnlyTheListedOperationsToMain) {
    auto ctx = generate_context(embedded_assets());
    const auto& authority = ctx.authority;
    // The table below samples only some operations; the total catches a net addition or removal
    // outside it.
    EXPECT_EQ(authority.operations().size(), 103u);
    struct Case {
        const char* operation;
        const char* window;
        bool own_page;
        bool allowed;
    };
    // The last two rows reuse operations granted further up and change one argument each, which
    // shows that the window label and the page's origin are both required.
    const Case cases[] = {
        {"window|minimize", "main", true, true},
        {"window|toggle_maximize", "main", true, true},
        {"window|start_dragging", "main", true, true},
        {"window|close", "main", true, true},
        {"window|destroy", "main", true, true},
        {"window|internal_toggle_maximize", "main", true, true},
        {"clipboard|read_text", "main", true, true},
        {"clipboard|write_text", "main", true, true},
        {"dialog|open", "main", true, true},
        {"dialog|save", "main", true, true},
        {"path|resolve_directory", "main", true, true},
        {"path|join", "main", true, true},
        {"event|listen", "main", true, true},
        {"app|version", "main", true, true},
        {"updater|check", "main", true, true},
        {"updater|download_and_install", "main", true, true},
        // not granted
        {"window|set_title", "main", true, false},
        {"window|maximize", "main", true, false},
        {"window|show", "main", true, false},
        {"clipboard|clear", "main", true, false},
        {"clipboard|read_image", "main", true, false},
        {"dialog|message", "main", true, false},
        {"updater|download", "main", true, false},
        {"updater|install", "main", true, false},
        {"app|exit", "main", true, false},
        {"window-state|save_window_state", "main", true, false},
        // granted operations, but another window or a foreign page
        {"window|minimize", "second", true, false},
        {"app|version", "main", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(authority.allows(c.operation, c.window, c.own_page), c.allowed)
            << c.operation << " " << c.window << " " << c.own_page;
    }
}

TEST(Context, CarriesTheWindowIcon) {
    auto ctx = generate_context(embedded_assets());
    ASSERT_TRUE(ctx.icon);
    ASSERT_EQ(ctx.icon->width, 64u);
    ASSERT_EQ(ctx.icon->height, 64u);
    ASSERT_EQ(ctx.icon->rgba.size(), 64u * 64 * 4);
    // Pixels lie row by row with four bytes each, red, green, blue, alpha. px(18, 30) starts at
    // byte (30 * 64 + 18) * 4 = 7752.
    auto px = [&](int x, int y) { return &ctx.icon->rgba[(y * 64 + x) * 4]; };
    EXPECT_EQ(px(0, 0)[3], 0) << "rounded corner is transparent";
    EXPECT_EQ(px(32, 4)[3], 255);
    EXPECT_EQ(px(32, 4)[0], 0x0d) << "dark square";
    const auto* green = px(18, 30);  // inside the left stroke of the V
    EXPECT_EQ(green[0], 0x4a);
    EXPECT_EQ(green[1], 0xde);
    const auto* pink = px(48, 16);  // the dot's centre
    EXPECT_EQ(pink[0], 0xff);
    EXPECT_EQ(pink[1], 0x5f);
}
