// The updater as the page uses it in the window: check, then download and install with
// progress events, against a loopback HTTP server and a key pair made for the test. The
// desktop's opener is a script in front of PATH that keeps a copy of what it is given.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "loopback_http.h"
#include "minisign_fixture.h"
#include "window_test_env.h"

namespace fs = std::filesystem;
using namespace velmora::test;

// Runs two updates in one driver process against a loopback server: the first must deliver the
// signed installer to the desktop's opener, the second must refuse altered bytes. The manifest,
// its signature and the public key stay the same throughout; only the bytes served as the
// installer change. Each update is triggered by a key press and read back as a JSON report line on
// the driver's output. What was handed over is judged by the file "opened", which the opener
// script writes, so it has to be removed between the two runs.
TEST(WindowHost, UpdaterChecksDownloadsVerifiesAndHandsOverOnlyAVerifiedInstaller) {
    TempHome home;
    WindowManager wm(home);
    ASSERT_TRUE(wm.running());
    fs::path work = home.root() / "release";
    fs::create_directories(work);
    fs::create_directories(home.root() / "bin");
    fs::path opener = home.root() / "bin/xdg-open";
    write_file(opener, "#!/bin/sh\n[ $# -eq 1 ] || exit 2\ncp \"$1\" '" + (home.root() / "opened").string() + "'\n");
    fs::permissions(opener, fs::perms::owner_all);

    KeyPair keys = make_keys(work, "release");
    fs::path installer = work / "velmora_0.22.0_amd64.deb";
    write_file(installer, std::string(200000, 'v') + "installer");
    std::string signature = sign(keys, installer, "timestamp:1\tfile:velmora_0.22.0_amd64.deb\tversion:0.22.0");
    LoopbackHttp http;
    http.serve("/dl/velmora_0.22.0_amd64.deb", read_file(installer));
    nlohmann::json manifest = {
        {"version", "0.22.0"},
        {"notes", "Neu"},
        {"pub_date", "2026-12-01T00:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", http.url("/dl/velmora_0.22.0_amd64.deb")}, {"signature", base64(signature)}}}}}};
    http.serve("/velmora/dl/latest.json", manifest.dump());

    const char* path = std::getenv("PATH");
    // Declared after the home, the window manager and the server, so it is destroyed first: the
    // driver is killed before its server and folders go away.
    DriverProcess driver(
        {"--test-page"},
        home.environment({"VELMORA_TEST_UPDATE_ENDPOINT=" + http.url("/velmora/dl/latest.json?v={{current_version}}"),
                          "VELMORA_TEST_UPDATE_PUBKEY=" + base64(keys.pub_text()),
                          "PATH=" + (home.root() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}),
        home.root());
    auto setup = driver.wait_line("SETUP ");
    ASSERT_TRUE(setup);
    // The last component of the path after "SETUP " names the driver's folder below .cache, needed
    // for the final checks.
    std::string identifier = fs::path(setup->substr(6)).filename().string();
    auto line = driver.wait_line("REPORT ready ");
    ASSERT_TRUE(line);
    auto window = find_window(driver.pid());
    ASSERT_TRUE(window);

    auto run_update = [&] {
        // The key press goes to whichever window has the focus, so the focus must have arrived
        // first.
        xdotool("windowfocus --sync " + std::to_string(*window));
        xdotool("key ctrl+u");
        auto l = driver.wait_line("REPORT update ");
        // "REPORT update " is 14 characters long, the rest is JSON. On a timeout the null value
        // has no "ok", so the caller's assertion fails instead of the parser throwing.
        return l ? nlohmann::json::parse(l->substr(14)) : nlohmann::json();
    };

    auto result = run_update();
    ASSERT_TRUE(result.contains("ok")) << result;
    // A reference into `result`, valid only until the next run assigns to it; the second half
    // therefore looks up "ok" again.
    const auto& ok = result["ok"];
    EXPECT_EQ(ok["version"], "0.22.0");
    EXPECT_EQ(ok["currentVersion"], "0.21.1");
    EXPECT_EQ(ok["body"], "Neu");
    EXPECT_EQ(ok["installed"], true) << ok;
    EXPECT_EQ(ok["started"], fs::file_size(installer));
    EXPECT_EQ(ok["received"], fs::file_size(installer));
    EXPECT_EQ(ok["finished"], true);
    EXPECT_EQ(read_file(home.root() / "opened"), read_file(installer));
    EXPECT_EQ(http.requests().front(), "/velmora/dl/latest.json?v=0.21.1");

    // The server now hands out other bytes under the same signature: nothing is opened.
    fs::remove(home.root() / "opened");
    // Same length as the signed file, 200009 bytes, so a size comparison could not tell them
    // apart.
    http.serve("/dl/velmora_0.22.0_amd64.deb", std::string(200000, 'x') + "installer");
    result = run_update();
    ASSERT_TRUE(result.contains("ok")) << result;
    // `installed` is true on success and a text on refusal; anything but a text becomes "" and
    // fails the search below.
    std::string error = result["ok"]["installed"].is_string() ? result["ok"]["installed"].get<std::string>() : "";
    EXPECT_NE(error.find("signature"), std::string::npos) << result;
    EXPECT_EQ(result["ok"]["finished"], false);
    EXPECT_FALSE(fs::exists(home.root() / "opened"));

    // Installers are kept in a private folder of the cache; the failed download left nothing.
    fs::path updates = home.home() / ".cache" / identifier / "updates";
    struct stat parent {};
    ASSERT_EQ(::stat(updates.c_str(), &parent), 0) << updates;
    EXPECT_EQ(parent.st_mode & 0777, 0700u);
    bool found = false;
    for (const auto& entry : fs::directory_iterator(updates)) {
        if (!entry.path().filename().string().starts_with("velmora-update-")) continue;
        struct stat st {};
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        found = true;
    }
    EXPECT_FALSE(found);
}
