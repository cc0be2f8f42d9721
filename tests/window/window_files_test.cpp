// The file manager once in the real window: the program itself under Xvfb with openbox,
// connected to a real OpenSSH sshd on 127.0.0.1, its file manager opened with the mouse, a
// folder typed into its path field, and a file dragged in from another X client (a GTK window
// of this test process) that lands in that folder on the server and shows in the list.
//
// Every step waits for what the program leaves behind (its event log, the remote folder on
// this machine's disk) or for the window's pixels.
#include <gtk/gtk.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drag_source.h"
#include "sshd_fixture.h"
#include "window_road.h"

namespace fs = std::filesystem;
using namespace velmora::test;
using velmora::test::road::close_x;
using velmora::test::road::close_y;
using velmora::test::road::green_colour;
using velmora::test::road::log_records;
using velmora::test::road::log_text;
using velmora::test::road::program_environment;
using velmora::test::road::search_x;
using velmora::test::road::search_y;
using velmora::test::road::side_colour;
using velmora::testing::SshdServer;
using namespace std::chrono_literals;

namespace {

// Positions inside the 1100 x 700 window, from the page's layout: the view switch right under
// the one tab (its "Dateien" half); the file manager's path field in the toolbar below the
// 40 px title strip and the 39 px pane head.
constexpr int files_x = 382, files_y = 59;
constexpr int path_x = 430, path_y = 103;

// Waits for `cond`, looking again every `step` (serving this process's GTK events meanwhile,
// for the drag source) until `guard` has passed.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds guard = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        DragSource::pump(100ms);
    }
    return cond();
}

using velmora::testing::read_file;

// The records of event `ev` so far.
std::vector<nlohmann::json> events(const fs::path& data_dir, const std::string& ev) {
    auto all = log_records(data_dir);
    std::vector<nlohmann::json> out;
    std::ranges::copy_if(all, std::back_inserter(out),
                         [&](const nlohmann::json& r) { return r.value("ev", "") == ev; });
    return out;
}

void click(const WindowGeometry& at, int x, int y) {
    xdotool("mousemove --sync " + std::to_string(at.x + x) + " " + std::to_string(at.y + y) + " click 1");
}

bool dialog_shown(const WindowGeometry& at) {
    return screenshot_pixels_of({at.x, at.y + 100, 240, at.height - 200}, side_colour).value_or(1) == 0;
}
bool dialog_gone(const WindowGeometry& at) {
    return screenshot_pixels_of({at.x, at.y + 100, 240, at.height - 200}, side_colour).value_or(0) > 5000;
}

}  // namespace

TEST(WindowFiles, OpensTheFileManagerAndUploadsAFileDraggedInFromAnotherProgram) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display for the drag source";

    auto sshd = SshdServer::start();
    ASSERT_TRUE(sshd) << SshdServer::last_error();
    const fs::path key = sshd->make_client_key("id_files", "");
    const std::string user = SshdServer::key_user();

    // The remote folder is on this machine, owned by the user the program logs in as.
    const fs::path remote = velmora::testing::make_temp_dir("velmora-window-files-");
    const passwd* pw = ::getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr) << user;
    ASSERT_EQ(::chown(remote.c_str(), pw->pw_uid, pw->pw_gid), 0);
    fs::permissions(remote, fs::perms(0755));

    TempHome home;
    WindowManager wm(home);
    ASSERT_TRUE(wm.running()) << "openbox did not start";
    const fs::path data = home.root() / "data";
    fs::create_directories(data);
    nlohmann::json store = {
        {"version", 1},
        {"hosts",
         {{{"name", "files"},
           {"address", "127.0.0.1"},
           {"port", sshd->port()},
           {"user", user},
           {"key_path", key.string()},
           {"tunnels", nlohmann::json::array()}}}},
    };
    std::ofstream(data / "store.json") << store.dump();
    const fs::path dropped = home.home() / "from another program.txt";
    std::ofstream(dropped) << "dragged across";

    DriverProcess app(fs::path(VELMORA_PROGRAM), {}, program_environment(home, data), home.root());
    auto id = find_window(app.pid());
    ASSERT_TRUE(id) << "the program showed no window";
    auto g = window_geometry(*id);
    ASSERT_TRUE(g);
    ASSERT_EQ(g->width, 1100);
    ASSERT_TRUE(wait_for([&] { return !events(data, "ui_ready").empty(); })) << log_text(data);
    ASSERT_TRUE(wait_for([&] { return dialog_gone(*g); })) << "the page did not paint";

    // Connect: the host's name in the search field and Enter; the unknown server key is
    // trusted ("Abbrechen" has the focus, the trust button is next).
    click(*g, search_x, search_y);
    xdotool("type --delay 20 files");
    xdotool("key Return");
    ASSERT_TRUE(wait_for([&] { return dialog_shown(*g); })) << log_text(data);
    xdotool("key --delay 40 Tab Return");
    ASSERT_TRUE(wait_for([&] { return !events(data, "connect_ok").empty(); })) << log_text(data);
    ASSERT_TRUE(wait_for([&] {
        return screenshot_pixels_of({g->x + 251, g->y, g->width - 251, 79}, green_colour).value_or(0) >= 20;
    })) << "the tab never showed the connected state";

    // The file manager: "Dateien" under the tab lists the start folder.
    click(*g, files_x, files_y);
    ASSERT_TRUE(wait_for([&] {
        auto switches = events(data, "view_switch");
        return !switches.empty() && switches.back()["data"].value("view", "") == "files";
    })) << log_text(data);
    ASSERT_TRUE(wait_for([&] { return !events(data, "list_ok").empty(); })) << log_text(data);

    // The scratch folder typed into the path field: an empty listing two levels deep.
    click(*g, path_x, path_y);
    xdotool("key --delay 40 ctrl+a");
    xdotool("type --delay 10 '" + remote.string() + "'");
    xdotool("key Return");
    const auto listed_here = [&](std::size_t entries) {
        auto lists = events(data, "list_ok");
        return std::ranges::any_of(lists, [&](const nlohmann::json& r) {
            const auto& d = r["data"];
            return d["path"].value("depth", -1) == 2 && d.value("entries", -1) == static_cast<int>(entries);
        });
    };
    ASSERT_TRUE(wait_for([&] { return listed_here(0); })) << log_text(data);

    // The drag from the other program into the middle of the list; letting go uploads the
    // file into the folder on display, which is then listed again with it.
    DragSource source(dropped);
    auto from = source.centre();
    ASSERT_GE(from.first, 0);
    std::pair<int, int> into{g->x + 650, g->y + 380};
    std::vector<std::string> steps = {
        "mousemove --sync " + std::to_string(from.first) + " " + std::to_string(from.second), "mousedown 1"};
    for (auto& s : path_between(from, into, 12)) steps.push_back(s);
    steps.push_back("mousemove --sync " + std::to_string(into.first + 5) + " " + std::to_string(into.second + 5));
    steps.push_back("mouseup 1");
    DragSource::drive(steps);

    ASSERT_TRUE(wait_for([&] { return !events(data, "upload_ok").empty(); })) << log_text(data);
    const fs::path arrived = remote / dropped.filename();
    EXPECT_EQ(read_file(arrived), "dragged across");
    struct stat st {};
    ASSERT_EQ(::stat(arrived.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_FALSE(fs::exists(remote / (dropped.filename().string() + ".part")));
    ASSERT_TRUE(wait_for([&] { return listed_here(1); })) << log_text(data);

    DragSource::pump(500ms);
    const fs::path shot = fs::path(VELMORA_SOURCE_DIR) / "test-artifacts" / "window-files.png";
    fs::create_directories(shot.parent_path());
    ASSERT_TRUE(save_screenshot_png(*g, shot)) << shot;
    EXPECT_GE(screenshot_colours(*g).value_or(0), 16u) << "the window looks blank";

    // Closing: the open connection is asked about; confirming ends the program.
    click(*g, close_x, close_y);
    ASSERT_TRUE(wait_for([&] { return dialog_shown(*g); })) << "no close question";
    xdotool("key --delay 40 Tab Return");
    EXPECT_EQ(app.wait_exit(), 0);
    fs::remove_all(remote);
}
