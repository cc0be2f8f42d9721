// The updater against a loopback HTTP server, with minisign key pairs made by Debian's
// minisign for each test run.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "loopback_http.h"
#include "minisign_fixture.h"
#include "plugins/minisign.h"
#include "plugins/updater.h"
#include "redirect_peer.h"
#include "scratch_dir.h"
#include "silent_peer.h"

namespace fs = std::filesystem;
using namespace velmora::framework::plugins;
using namespace velmora::test;

namespace {

class Workspace {
public:
    const fs::path& dir() const { return scratch_.path(); }

private:
    velmora::testing::ScratchDir scratch_{"velmora-updater"};
};

const std::string kNoVersionText =
    "The update signature does not specify the version it was signed for, which "
    "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
    "`requireSignedVersion`.";

}  // namespace

TEST(Updater, RefusesEndpointsThatAreNotHttps) {
    for (const char* e : {"http://updates.example.org/velmora/dl/latest.json?v={{current_version}}",
                          "ftp://updates.example.org/latest.json", "file:///etc/passwd"}) {
        UpdaterSettings s{{e}, "", true, "0.21.1"};
        auto r = check_for_update(s);
        ASSERT_FALSE(r) << e;
        EXPECT_EQ(r.error().message, "The configured updater endpoint must use a secure protocol like `https`.");
    }
    EXPECT_TRUE(check_endpoints({"https://updates.example.org/velmora/dl/latest.json"}));
}

TEST(Updater, ComparesVersionsAndPicksThePlatformEntry) {
    UpdaterSettings s{{}, "", true, "0.21.1"};
    struct Case {
        std::string manifest;
        bool update;
        std::string url;
    } cases[] = {
        {R"({"version":"0.21.1","url":"u","signature":"s"})", false, ""},
        {R"({"version":"0.21.0","url":"u","signature":"s"})", false, ""},
        {R"({"version":"0.21.2-rc.1","url":"u","signature":"s"})", true, "u"},
        {R"({"version":"v0.22.0","platforms":{"linux-x86_64":{"url":"p","signature":"s"},
            "windows-x86_64":{"url":"w","signature":"s"}},"url":"top","signature":"s"})",
         true, "p"},
        {R"({"version":"0.22.0","platforms":{"windows-x86_64":{"url":"w","signature":"s"}},
            "url":"top","signature":"s"})",
         true, "top"},
    };
    for (const auto& c : cases) {
        auto r = release_from_manifest(c.manifest, s);
        ASSERT_TRUE(r) << c.manifest << ": " << r.error().message;
        EXPECT_EQ(r->has_value(), c.update) << c.manifest;
        if (c.update) {
            EXPECT_EQ((*r)->url, c.url);
        }
    }
    EXPECT_FALSE(release_from_manifest(R"({"version":"0.22.0","platforms":{}})", s));
    EXPECT_FALSE(release_from_manifest(R"({"version":"soon"})", s));
    EXPECT_FALSE(release_from_manifest("not json", s));
}

class UpdaterDownload : public ::testing::Test {
protected:
    void SetUp() override {
        keys = make_keys(ws.dir(), "release");
        other = make_keys(ws.dir(), "other");
        installer = ws.dir() / "velmora_0.22.0_amd64.deb";
        write_file(installer, std::string(300000, 'x') + "installer payload");
        http.serve("/dl/velmora_0.22.0_amd64.deb", read_file(installer));
    }

    // Publishes a manifest for 0.22.0 with `signature` and runs check + download + verify.
    velmora::ErrorOr<fs::path> publish_and_install(const std::string& signature, const std::string& pubkey) {
        nlohmann::json manifest = {
            {"version", "0.22.0"},
            {"notes", "Fixes"},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms",
             {{"linux-x86_64", {{"url", http.url("/dl/velmora_0.22.0_amd64.deb")}, {"signature", signature}}}}}};
        http.serve("/velmora/dl/latest.json", manifest.dump());
        UpdaterSettings s{{http.url("/velmora/dl/latest.json?v={{current_version}}")}, base64(pubkey), true, "0.21.1"};
        auto found = check_for_update(s);
        if (!found) return std::unexpected(found.error());
        EXPECT_TRUE(found->has_value());
        if (!found->has_value()) return velmora::fail("no update");
        EXPECT_EQ((*found)->version, "0.22.0");
        EXPECT_EQ((*found)->notes, "Fixes");
        started = false;
        received = 0;
        DownloadHooks hooks{[this](std::optional<std::uint64_t> n) {
                                started = true;
                                announced = n.value_or(0);
                            },
                            [this](std::uint64_t n) { received += n; }};
        fs::create_directories(ws.dir() / "parent");
        return download_and_verify(**found, s, ws.dir() / "parent", hooks);
    }

    bool parent_is_empty() { return fs::is_empty(ws.dir() / "parent"); }

    Workspace ws;
    KeyPair keys, other;
    fs::path installer;
    velmora::test::LoopbackHttp http;
    bool started = false;
    std::uint64_t announced = 0, received = 0;
};

TEST_F(UpdaterDownload, GoodSignatureGivesAPrivateVerifiedCopy) {
    for (bool legacy : {false, true}) {
        std::string sig = sign(keys, installer, "timestamp:1\tfile:x\tversion:0.22.0", legacy);
        // The manifest may carry the signature file as text or as its base64.
        auto got = publish_and_install(legacy ? sig : base64(sig), keys.pub_text());
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(read_file(*got), read_file(installer));
        EXPECT_EQ(got->filename(), "velmora_0.22.0_amd64.deb");
        struct stat st {};
        ASSERT_EQ(::stat(got->parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(started);
        EXPECT_EQ(announced, fs::file_size(installer));
        EXPECT_EQ(received, fs::file_size(installer));
        fs::remove_all(got->parent_path());
    }
    auto reqs = http.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.front(), "/velmora/dl/latest.json?v=0.21.1");
}

TEST_F(UpdaterDownload, RefusedCasesLeaveNothingBehind) {
    std::string good = sign(keys, installer, "timestamp:1\tfile:x\tversion:0.22.0");
    std::string unversioned = sign(keys, installer, "timestamp:1\tfile:x");
    std::string other_version = sign(keys, installer, "timestamp:1\tversion:0.23.0");
    std::string foreign = sign(other, installer, "timestamp:1\tversion:0.22.0");
    // A trusted comment changed after signing breaks the global signature.
    std::string edited = good;
    edited.replace(edited.find("version:0.22.0"), 14, "version:0.22.1");

    struct Case {
        const char* name;
        std::string signature;
        std::string served;    // installer bytes served instead of the signed ones, if set
        std::string expected;  // exact text, or a word it must contain
        bool exact;
    } cases[] = {
        {"tampered file", good, std::string(300000, 'y'), "signature", false},
        {"wrong key id", foreign, "", "signature", false},
        {"edited trusted comment", edited, "", "signature", false},
        {"no signed version", unversioned, "", kNoVersionText, true},
        {"signed version differs", other_version, "",
         "The update was signed for version 0.23.0 but the update endpoint announced version "
         "0.22.0. The endpoint response may have been tampered with to force installing a "
         "different release.",
         true},
    };
    for (const auto& c : cases) {
        http.serve("/dl/velmora_0.22.0_amd64.deb", c.served.empty() ? read_file(installer) : c.served);
        auto got = publish_and_install(c.signature, keys.pub_text());
        ASSERT_FALSE(got) << c.name;
        if (c.exact) EXPECT_EQ(got.error().message, c.expected) << c.name;
        else
            EXPECT_NE(got.error().message.find(c.expected), std::string::npos) << c.name << ": " << got.error().message;
        EXPECT_TRUE(parent_is_empty()) << c.name;
    }
}

// The manifest and the installer come only from addresses of the endpoint rule, redirect
// targets included: a redirect to plain http elsewhere gets no connection and fails with a
// text that names it; an installer address outside the rule is refused before any request.
TEST_F(UpdaterDownload, RedirectsAndAddressesOutsideTheRuleAreRefused) {
    velmora::testing::SilentPeer elsewhere(INADDR_LOOPBACK + 1);  // 127.0.0.2
    ASSERT_NE(elsewhere.port(), 0);
    const std::string target = "http://127.0.0.2:" + std::to_string(elsewhere.port()) + "/latest.json";
    velmora::testing::RedirectPeer redirect(target);
    const std::string refused = "The update server redirected to `" + target +
                                "`, which does not use a secure protocol like `https`.";

    UpdaterSettings s{
        {redirect.url("/velmora/dl/latest.json?v={{current_version}}")}, base64(keys.pub_text()), true, "0.21.1"};
    auto found = check_for_update(s);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message, refused);

    Release release;
    release.version = "0.22.0";
    release.url = redirect.url("/dl/velmora_0.22.0_amd64.deb");
    release.signature = base64(sign(keys, installer, "timestamp:1\tversion:0.22.0"));
    fs::create_directories(ws.dir() / "parent");
    auto got = download_and_verify(release, s, ws.dir() / "parent", {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, refused);
    EXPECT_EQ(elsewhere.accepted(), 0u);
    EXPECT_TRUE(parent_is_empty());

    release.url = "http://updates.example.org/dl/velmora_0.22.0_amd64.deb";
    got = download_and_verify(release, s, ws.dir() / "parent", {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "The update's download address must use a secure protocol like `https`.");
    EXPECT_TRUE(parent_is_empty());
}

TEST(Minisign, SignedVersionField) {
    EXPECT_EQ(signed_version("timestamp:1\tfile:a\tversion:1.2.3"), "1.2.3");
    EXPECT_EQ(signed_version("version:0.22.0"), "0.22.0");
    EXPECT_EQ(signed_version("timestamp:1 file:a"), std::nullopt);
    EXPECT_EQ(signed_version("myversion:1.0.0"), std::nullopt);
}
