// The page's update notice in the real window with the real updater: the window driver shows
// the program's own page and takes its update endpoint and public key from the environment,
// pointed at a loopback manifest signed with a key pair made by Debian's minisign. The
// desktop's opener is a script in front of PATH that keeps a copy of what it is given, so an
// installer handed over is seen, and nothing leaves the machine.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "loopback_http.h"
#include "minisign_fixture.h"
#include "window_test_env.h"

namespace fs = std::filesystem;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t side_colour = 0x10151c;
constexpr std::uint32_t green_colour = 0x4ade80;
constexpr std::uint32_t surface_colour = 0x171d26;  // a dialog's own background
constexpr int search_x = 125, search_y = 63;

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds guard = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return cond();
}

// One start of the page against a manifest that offers `offered`, whose installer is
// signed for `signed_version` and served as `served` (other bytes than signed: a bad signature).
struct Release {
    std::string offered;
    std::string signed_version;
    bool tampered = false;
};

class NoticeRun {
public:
    explicit NoticeRun(const Release& release) : wm_(home_) {
        fs::path work = home_.root() / "release";
        fs::create_directories(work);
        fs::create_directories(home_.root() / "bin");
        fs::path opener = home_.root() / "bin/xdg-open";
        write_file(opener, "#!/bin/sh\n[ $# -eq 1 ] || exit 2\ncp \"$1\" '" + opened().string() + "'\n");
        fs::permissions(opener, fs::perms::owner_all);
        KeyPair keys = make_keys(work, "release");
        installer_ = work / "velmora_update.deb";
        write_file(installer_, std::string(300000, 'v') + "installer");
        std::string signature = sign(keys, installer_,
                                     "timestamp:1\tfile:velmora_update.deb\tversion:" + release.signed_version);
        http_.serve("/dl/velmora_update.deb",
                    release.tampered ? std::string(300000, 'x') + "installer" : read_file(installer_));
        nlohmann::json manifest = {
            {"version", release.offered},
            {"notes", ""},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms",
             {{"linux-x86_64", {{"url", http_.url("/dl/velmora_update.deb")}, {"signature", base64(signature)}}}}}};
        http_.serve("/velmora/dl/latest.json", manifest.dump());
        const char* path = std::getenv("PATH");
        driver_.emplace(
            std::vector<std::string>{},
            home_.environment(
                {"VELMORA_TEST_UPDATE_ENDPOINT=" + http_.url("/velmora/dl/latest.json?v={{current_version}}"),
                 "VELMORA_TEST_UPDATE_PUBKEY=" + base64(keys.pub_text()),
                 "PATH=" + (home_.root() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}),
            home_.root());
    }

    bool started() {
        if (!wm_.running()) return false;
        auto id = find_window(driver_->pid());
        if (!id) return false;
        id_ = *id;
        auto g = window_geometry(id_);
        if (!g) return false;
        at_ = *g;
        return true;
    }

    fs::path opened() const { return home_.root() / "opened"; }
    const fs::path& installer() const { return installer_; }
    std::size_t manifest_reads() const {
        std::size_t n = 0;
        for (const auto& r : http_.requests()) n += r.starts_with("/velmora/dl/latest.json") ? 1 : 0;
        return n;
    }
    // The notice row's green install button at the sidebar's foot.
    bool notice_shown() const {
        return screenshot_pixels_of({at_.x, at_.y + at_.height - 160, 240, 160}, green_colour).value_or(0) >= 150;
    }
    // A modal dialog's backdrop dims the sidebar completely.
    bool dialog_shown() const {
        return screenshot_pixels_of({at_.x, at_.y + 100, 90, at_.height - 260}, side_colour).value_or(1) == 0;
    }
    // Size of the shown dialog: the pixels of its background (the backdrop dims all else).
    std::size_t dialog_area() const { return screenshot_pixels_of(at_, surface_colour).value_or(0); }
    // From the search field, the first focusable element is the notice's install button.
    void press_install() const {
        xdotool("mousemove --sync " + std::to_string(at_.x + search_x) + " " + std::to_string(at_.y + search_y) +
                " click 1");
        xdotool("key --delay 80 Tab Return");
    }
    void shot(const std::string& name) const {
        fs::path file = fs::path(VELMORA_SOURCE_DIR) / "test-artifacts" / ("window-update-" + name + ".png");
        fs::create_directories(file.parent_path());
        save_screenshot_png(at_, file);
    }

private:
    TempHome home_;
    WindowManager wm_;
    LoopbackHttp http_;
    fs::path installer_;
    std::optional<DriverProcess> driver_;
    unsigned long id_ = 0;
    WindowGeometry at_{};
};

}  // namespace

TEST(WindowUpdateNotice, SameVersionShowsNothing) {
    NoticeRun run({"0.21.1", "0.21.1"});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(wait_for([&] { return run.manifest_reads() >= 1; })) << "the page did not check at start";
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(run.notice_shown());
    run.shot("same");
}

TEST(WindowUpdateNotice, NewerReleaseIsShownAndItsVerifiedInstallerHandedOver) {
    NoticeRun run({"0.22.0", "0.22.0"});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(wait_for([&] { return run.notice_shown(); })) << "no notice for a newer release";
    run.shot("notice");
    run.press_install();
    ASSERT_TRUE(wait_for([&] {
        return fs::exists(run.opened()) && fs::file_size(run.opened()) == fs::file_size(run.installer());
    })) << "the installer was not handed over";
    EXPECT_EQ(read_file(run.opened()), read_file(run.installer()));
    // Once before the click and once more at it (a release published meanwhile wins).
    EXPECT_GE(run.manifest_reads(), 2u);
    EXPECT_FALSE(run.dialog_shown());
}

// The signature message stands alone; the general message adds a blank line and the updater's
// own text, so its dialog is clearly the larger one.
TEST(WindowUpdateNotice, BadSignatureOrOtherSignedVersionIsRefusedWithAMessage) {
    std::vector<std::size_t> areas;
    for (const Release& release : {Release{"0.22.0", "0.22.0", true}, Release{"0.22.0", "0.23.0"}}) {
        SCOPED_TRACE(release.tampered ? "tampered installer" : "signed for another version");
        NoticeRun run(release);
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(wait_for([&] { return run.notice_shown(); })) << "no notice";
        run.press_install();
        ASSERT_TRUE(wait_for([&] { return run.dialog_shown(); })) << "no failure message";
        std::this_thread::sleep_for(500ms);
        run.shot(release.tampered ? "bad-signature" : "other-version");
        areas.push_back(run.dialog_area());
        EXPECT_FALSE(fs::exists(run.opened())) << "an unverified installer was handed over";
        // Closing the message leaves the notice and its button for another try.
        xdotool("key Escape");
        ASSERT_TRUE(wait_for([&] { return !run.dialog_shown(); }));
        EXPECT_TRUE(wait_for([&] { return run.notice_shown(); }));
    }
    ASSERT_EQ(areas.size(), 2u);
    EXPECT_GT(areas[0], 20000u) << "no dialog surface seen";
    EXPECT_GT(areas[1], areas[0] + 20000) << "the other-version refusal does not carry the cause";
}
