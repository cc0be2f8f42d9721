// The updater against a loopback HTTP server, with minisign key pairs made by Debian's
// minisign for each test run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "answering_peer.h"
#include "endless_peer.h"
#include "loopback_http.h"
#include "minisign_fixture.h"
#include "plugins/minisign.h"
#include "plugins/updater.h"
#include "redirect_peer.h"
#include "scoped_env.h"
#include "scratch_dir.h"
#include "silent_peer.h"

namespace fs = std::filesystem;
using namespace velmora::framework::plugins;
using namespace velmora::test;

namespace {

// Held as a member, the scratch folder lives exactly as long as the test or fixture that owns the
// Workspace.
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
        // The settings are filled by position: the endpoints come first, then the public key, and
        // the running version comes last.
        UpdaterSettings s{{e}, "", true, "0.21.1"};
        auto r = check_for_update(s);
        ASSERT_FALSE(r) << e;
        EXPECT_EQ(r.error().message, "The configured updater endpoint must use a secure protocol like `https`.");
    }
    // The accepted address goes to check_endpoints alone, since check_for_update would go on to
    // fetch a manifest from it.
    EXPECT_TRUE(check_endpoints({"https://updates.example.org/velmora/dl/latest.json"}));
}

// Feeds manifests straight to release_from_manifest, so no server takes part. With 0.21.1 running,
// an equal or lower version is no update, while 0.21.2-rc.1 is one: a pre-release sorts below
// 0.21.2 but still above 0.21.1. A leading v is accepted. An entry for linux-x86_64 wins over the
// top-level url, which serves only when that entry is absent, so the expected "p" ties this test
// to a build for that platform.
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
        // There are two layers: the outer result says whether the manifest could be used, the
        // inner optional whether it offers something newer. Having no update is therefore a
        // success with an empty optional.
        EXPECT_EQ(r->has_value(), c.update) << c.manifest;
        if (c.update) {
            EXPECT_EQ((*r)->url, c.url);
        }
    }
    // These must be errors, not an empty optional: no platform entry and no top-level url to fall
    // back on, a word in place of a version, and text that is not JSON.
    EXPECT_FALSE(release_from_manifest(R"({"version":"0.22.0","platforms":{}})", s));
    EXPECT_FALSE(release_from_manifest(R"({"version":"soon"})", s));
    EXPECT_FALSE(release_from_manifest("not json", s));
}

// Runs the whole path from signed installer through manifest, check and download to verification,
// over a real loopback connection. Tests sign with `keys`, whose public half the updater is given;
// `other` exists to make signatures that this public key must refuse. The download hooks fill
// started, announced and received.
class UpdaterDownload : public ::testing::Test {
protected:
    void SetUp() override {
        keys = make_keys(ws.dir(), "release");
        other = make_keys(ws.dir(), "other");
        installer = ws.dir() / "velmora_0.22.0_amd64.deb";
        // 300000 filler bytes and 17 of payload make 300017, the count that both the announced
        // length and the sum of the received chunks have to reach.
        write_file(installer, std::string(300000, 'x') + "installer payload");
        http.serve("/dl/velmora_0.22.0_amd64.deb", read_file(installer));
    }

    // Publishes a manifest for 0.22.0 with `signature` and runs check + download + verify.
    velmora::ErrorOr<fs::path> publish_and_install(const std::string& signature, const std::string& pubkey) {
        nlohmann::json manifest = {{"version", "0.22.0"},
                                   {"notes", "Fixes"},
                                   {"pub_date", "2026-12-01T00:00:00Z"},
                                   {"platforms",
                                    {{"linux-x86_64",
                                      {{"url", http.url("/dl/velmora_0.22.0_amd64.deb")},
                                       {"signature", signature},
                                       {"size", fs::file_size(installer)}}}}}};
        // Tests that call this in a loop depend on a second serve of the same path replacing the
        // first, so that each pass sees its own signature.
        http.serve("/velmora/dl/latest.json", manifest.dump());
        // The key goes in as base64 of the whole .pub file, comment line included. The endpoint is
        // plain http, which the endpoint rule admits here because it points at this computer.
        UpdaterSettings s{{http.url("/velmora/dl/latest.json?v={{current_version}}")}, base64(pubkey), true, "0.21.1"};
        auto found = check_for_update(s);
        if (!found) return std::unexpected(found.error());
        // EXPECT_TRUE, because the ASSERT_ macros return void and do not compile in a function
        // with a result. The return after it keeps the empty optional from being dereferenced
        // below.
        EXPECT_TRUE(found->has_value());
        if (!found->has_value()) return velmora::fail("no update");
        EXPECT_EQ((*found)->version, "0.22.0");
        EXPECT_EQ((*found)->notes, "Fixes");
        // One test publishes twice within one fixture, and received only ever adds up: without the
        // reset its second pass would compare 600034 with 300017.
        started = false;
        received = 0;
        // A missing length is stored as 0, which cannot equal the size of the installer, so the
        // comparison in the test fails if none was announced.
        DownloadHooks hooks{[this](std::optional<std::uint64_t> n) {
                                started = true;
                                announced = n.value_or(0);
                            },
                            [this](std::uint64_t n) { received += n; }};
        // This does nothing when the folder is already there, so repeated calls are fine. The
        // download gets a folder apart from the keys and the installer, so that whatever it leaves
        // behind stands out.
        fs::create_directories(ws.dir() / "parent");
        return download_and_verify(**found, s, ws.dir() / "parent", hooks);
    }

    // is_empty throws when the folder does not exist, so call this only after `parent` has been
    // created.
    bool parent_is_empty() { return fs::is_empty(ws.dir() / "parent"); }

    Workspace ws;
    KeyPair keys, other;
    fs::path installer;
    velmora::test::LoopbackHttp http;
    bool started = false;
    std::uint64_t announced = 0, received = 0;
};

TEST_F(UpdaterDownload, GoodSignatureGivesAPrivateVerifiedCopy) {
    // The two passes cover two choices at once: the prehashed signature goes out as base64, the
    // legacy one as plain text.
    for (bool legacy : {false, true}) {
        std::string sig = sign(keys, installer, "timestamp:1\tfile:x\tversion:0.22.0", legacy);
        // The manifest may carry the signature file as text or as its base64.
        auto got = publish_and_install(legacy ? sig : base64(sig), keys.pub_text());
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(read_file(*got), read_file(installer));
        EXPECT_EQ(got->filename(), "velmora_0.22.0_amd64.deb");
        struct stat st {};
        ASSERT_EQ(::stat(got->parent_path().c_str(), &st), 0);
        // The mode is compared exactly: only the owner may enter or change the folder that holds
        // the verified file, so no other ordinary user can exchange it before it is installed.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(started);
        EXPECT_EQ(announced, fs::file_size(installer));
        EXPECT_EQ(received, fs::file_size(installer));
        // Removes the private folder along with the file, so the next pass starts with an empty
        // `parent`.
        fs::remove_all(got->parent_path());
    }
    auto reqs = http.requests();
    ASSERT_FALSE(reqs.empty());
    // The first request is the manifest's, and it shows that {{current_version}} was replaced by
    // the running version before the address was used.
    EXPECT_EQ(reqs.front(), "/velmora/dl/latest.json?v=0.21.1");
}

TEST_F(UpdaterDownload, RefusedCasesLeaveNothingBehind) {
    std::string good = sign(keys, installer, "timestamp:1\tfile:x\tversion:0.22.0");
    std::string unversioned = sign(keys, installer, "timestamp:1\tfile:x");
    std::string other_version = sign(keys, installer, "timestamp:1\tversion:0.23.0");
    // Signed for the right version but by the other pair, so the key is the only thing left to
    // refuse.
    std::string foreign = sign(other, installer, "timestamp:1\tversion:0.22.0");
    // A trusted comment changed after signing breaks the global signature.
    std::string edited = good;
    // "version:0.22.0" is 14 characters long, so the swap changes one digit and keeps the length.
    // The new text also differs from the announced version, but the message for that does not
    // contain the word "signature". The case therefore passes only if the broken global signature
    // is what gets reported.
    edited.replace(edited.find("version:0.22.0"), 14, "version:0.22.1");

    struct Case {
        const char* name;
        std::string signature;
        // The tampered body is 300000 bytes, 17 fewer than the manifest states. It stays within
        // the size bound, and the refusal still has to name the signature.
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
        // Set anew on each pass; otherwise the tampered body would still be served to the cases
        // after it, and they would fail for the wrong reason.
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
    // INADDR_LOOPBACK is in host byte order, so adding 1 moves to the next address. This peer
    // counts connections, which lets the test tell a redirect refused beforehand from one that was
    // followed and then failed.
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

    // Filled by hand, since the check above returns no release to download. The signature is a
    // valid one for this installer and version, which leaves the redirect as the reason for the
    // refusal.
    Release release;
    release.version = "0.22.0";
    release.url = redirect.url("/dl/velmora_0.22.0_amd64.deb");
    release.signature = base64(sign(keys, installer, "timestamp:1\tversion:0.22.0"));
    fs::create_directories(ws.dir() / "parent");
    auto got = download_and_verify(release, s, ws.dir() / "parent", {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, refused);
    // Read after both the check and the download, so it covers the two redirects together.
    EXPECT_EQ(elsewhere.accepted(), 0u);
    EXPECT_TRUE(parent_is_empty());

    // Still plain http, but the host is not this computer. The refusal comes before any request,
    // so the test needs no name lookup or network.
    release.url = "http://updates.example.org/dl/velmora_0.22.0_amd64.deb";
    got = download_and_verify(release, s, ws.dir() / "parent", {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "The update's download address must use a secure protocol like `https`.");
    EXPECT_TRUE(parent_is_empty());
}

TEST(Updater, TheManifestMayStateTheInstallersSize) {
    UpdaterSettings s{{}, "", true, "0.21.1"};
    // Pins the default cap at 256 MiB, that is 268435456 bytes.
    EXPECT_EQ(s.max_installer_bytes, 256ull << 20);
    auto sized = release_from_manifest(R"({"version":"0.22.0","url":"u","signature":"s","size":1234})", s);
    // Both layers are asserted because the next line dereferences both.
    ASSERT_TRUE(sized && sized->has_value());
    EXPECT_EQ((*sized)->size, 1234u);
    auto unsized = release_from_manifest(R"({"version":"0.22.0","url":"u","signature":"s"})", s);
    ASSERT_TRUE(unsized && unsized->has_value());
    EXPECT_EQ((*unsized)->size, std::nullopt);
    // Each value is pasted in as raw JSON, so "\"1234\"" is a string and not a number. null counts
    // as invalid too: leaving the size out is the one way to state none.
    for (const char* bad : {"-1", "1.5", "\"1234\"", "null"}) {
        auto r = release_from_manifest(
            std::string(R"({"version":"0.22.0","url":"u","signature":"s","size":)") + bad + "}", s);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "The update manifest's release for `linux-x86_64` has an invalid size.");
    }
}

// Nothing about the installer is believed before its signature is checked: a server that
// never stops sending is cut off at the size the manifest gives, or at the cap when it gives
// none, whatever length it announces; nothing is kept.
TEST_F(UpdaterDownload, AnEndlessInstallerStopsAtItsBound) {
    const std::uint64_t mib = 1 << 20;
    struct Case {
        const char* name;
        std::optional<std::uint64_t> manifest_size;
        std::optional<std::uint64_t> announced;
        std::uint64_t bound;
        std::string text;
    } cases[] = {
        {"size from the manifest", mib, std::nullopt, mib,
         "The update's installer is larger than the 1048576 bytes the update manifest gives."},
        {"size from the manifest, a larger length announced", mib, 64 * mib, mib,
         "The update's installer is larger than the 1048576 bytes the update manifest gives."},
        {"no size: the cap", std::nullopt, std::nullopt, 2 * mib,
         "The update's installer is larger than 2097152 bytes, the most the updater downloads."},
    };
    for (const auto& c : cases) {
        velmora::testing::EndlessPeer peer(c.announced);
        // The endpoint list stays empty because the release is built by hand and no manifest is
        // fetched.
        UpdaterSettings s{{}, base64(keys.pub_text()), true, "0.21.1"};
        // Lowers the cap to 2097152 bytes, the number in the third text. In the first two cases
        // the manifest's 1 MiB is the smaller bound and applies instead, even where the server
        // announces 64 MiB.
        s.max_installer_bytes = 2 * mib;
        Release release;
        release.version = "0.22.0";
        release.url = peer.url("/dl/velmora_0.22.0_amd64.deb");
        release.signature = base64(sign(keys, installer, "timestamp:1\tversion:0.22.0"));
        release.size = c.manifest_size;
        std::uint64_t written = 0;
        // The start hook is left empty; only the sizes of the chunks are added up.
        DownloadHooks hooks{{}, [&](std::uint64_t n) { written += n; }};
        fs::create_directories(ws.dir() / "parent");
        auto got = download_and_verify(release, s, ws.dir() / "parent", hooks);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message, c.text) << c.name;
        EXPECT_LE(written, c.bound) << c.name;
        // Shows that the cut-off came from the updater: a peer that stopped at or below the bound
        // would also keep `written` small. What was sent may exceed what was written, since the
        // socket buffers hold data the updater never takes.
        EXPECT_GT(peer.sent(), c.bound) << c.name << ": the server did send more than the bound";
        EXPECT_TRUE(parent_is_empty()) << c.name;
    }
}

// Plain http to this computer goes direct, whatever proxy the environment names: one on
// another loopback address sees no request, one on another machine is never used (the
// socket rule would refuse it, so the download succeeding shows it went direct).
TEST_F(UpdaterDownload, PlainHttpToLoopbackNeverGoesThroughAProxy) {
    velmora::testing::AnsweringPeer proxy(INADDR_LOOPBACK + 1);  // 127.0.0.2
    ASSERT_NE(proxy.port(), 0);
    std::string sig = sign(keys, installer, "timestamp:1\tfile:x\tversion:0.22.0");
    // The second address is from a block reserved for documentation, so no real proxy is to be
    // expected there.
    for (const std::string& address : {proxy.url(), std::string("http://192.0.2.1:9")}) {
        // Built inside the loop, so each pass runs the check and the download under its own proxy
        // address.
        velmora::testing::ScopedEnv env(velmora::testing::proxy_env(address, "updates.example.org"));
        auto got = publish_and_install(sig, keys.pub_text());
        ASSERT_TRUE(got) << address << ": " << got.error().message;
        EXPECT_EQ(read_file(*got), read_file(installer));
        fs::remove_all(got->parent_path());
    }
    EXPECT_TRUE(proxy.request_lines().empty());
}

// The legacy form signs the file itself, so checking it needs the whole file in memory: above
// its bound it is refused before the file is read. The prehashed form streams, at any size.
TEST(Minisign, ALegacySignatureAboveItsBoundIsRefused) {
    Workspace ws;
    auto keys = make_keys(ws.dir(), "release");
    auto key = parse_minisign_public_key(keys.pub_text());
    ASSERT_TRUE(key) << key.error().message;
    const fs::path big = ws.dir() / "big.deb";
    {
        velmora::Fd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        // Gives the file its length without writing data, so one byte over the bound takes hardly
        // any disk space. The block around it closes the descriptor before the file is signed and
        // checked.
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kMaxLegacySignedBytes + 1)), 0);  // sparse
    }
    const fs::path small = ws.dir() / "small.deb";
    write_file(small, "small installer");

    auto legacy = parse_minisign_signature(sign(keys, small, "timestamp:1\tversion:0.22.0", true));
    ASSERT_TRUE(legacy) << legacy.error().message;
    // Makes sure that the -l flag really produced the form this test is about.
    ASSERT_FALSE(legacy->prehashed);
    EXPECT_TRUE(verify_minisign_file(small, *legacy, *key));
    // The signature belongs to the small file, so actually checking it against the big one would
    // fail with some other error. Getting the size text shows that the bound is tested first.
    auto refused = verify_minisign_file(big, *legacy, *key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "The update signature uses the legacy minisign form, which is only accepted for installers up to 64 "
              "MiB. Re-sign this release with a prehashed signature (`minisign -S` without `-l`).");

    // The same oversized file, now signed without -l, has to verify, so the bound applies to the
    // form of the signature and not to the file.
    auto prehashed = parse_minisign_signature(sign(keys, big, "timestamp:1\tversion:0.22.0"));
    ASSERT_TRUE(prehashed) << prehashed.error().message;
    ASSERT_TRUE(prehashed->prehashed);
    auto ok = verify_minisign_file(big, *prehashed, *key);
    EXPECT_TRUE(ok) << ok.error().message;
}

// Fields are separated by tabs and a field's name has to match from its start, so "version" is not
// found inside "myversion:1.0.0". A comment without the field gives nullopt, not an empty version.
TEST(Minisign, SignedVersionField) {
    EXPECT_EQ(signed_version("timestamp:1\tfile:a\tversion:1.2.3"), "1.2.3");
    EXPECT_EQ(signed_version("version:0.22.0"), "0.22.0");
    EXPECT_EQ(signed_version("timestamp:1 file:a"), std::nullopt);
    EXPECT_EQ(signed_version("myversion:1.0.0"), std::nullopt);
}
