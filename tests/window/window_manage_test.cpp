// The management dialog once in the real window: the program itself (the velmora executable)
// under Xvfb with openbox, driven by keyboard and mouse through xdotool. The dialog is opened
// from the sidebar, a new SSH key is made in the keys area, and the dialog is closed again.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "window_road.h"

namespace fs = std::filesystem;
using namespace velmora::test;
using velmora::test::road::search_x;
using velmora::test::road::search_y;
using velmora::test::road::side_colour;
using velmora::testing::read_file;
namespace road = velmora::test::road;
using namespace std::chrono_literals;

namespace {

// Each step of this test gets a minute.
bool wait_for(const std::function<bool()>& cond) { return road::wait_for(cond, 60s); }

}  // namespace

TEST(WindowManage, OpensTheDialogFromTheSidebarMakesAKeyAndCloses) {
    TempHome home;
    WindowManager wm(home);
    ASSERT_TRUE(wm.running()) << "openbox did not start";
    const fs::path data = home.root() / "data";
    const fs::path ssh = home.root() / "ssh";
    // Any update check of the program goes to a closed loopback port (libcurl honours these).
    DriverProcess app(fs::path(VELMORA_PROGRAM), {},
                      road::program_environment(home, data, {"VELMORA_SSH_DIR=" + ssh.string()}), home.root());
    auto id = find_window(app.pid());
    ASSERT_TRUE(id) << "the program showed no window";
    auto geometry = window_geometry(*id);
    ASSERT_TRUE(geometry);
    // The sidebar's strip left of the wide dialog (whose area list has the sidebar's colour):
    // a modal dialog's backdrop dims it completely.
    const WindowGeometry sidebar{geometry->x, geometry->y + 100, 90, geometry->height - 200};
    auto dialog_shown = [&] { return screenshot_pixels_of(sidebar, side_colour).value_or(1) == 0; };
    auto dialog_gone = [&] { return screenshot_pixels_of(sidebar, side_colour).value_or(0) > 5000; };
    ASSERT_TRUE(wait_for([&] { return road::log_text(data).find("ui_ready") != std::string::npos; }));
    ASSERT_TRUE(wait_for(dialog_gone)) << "the page did not paint";

    // From the search field past the (empty) host list and "Neuer Host" to "Einstellungen".
    xdotool("mousemove --sync " + std::to_string(geometry->x + search_x) + " " +
            std::to_string(geometry->y + search_y) + " click 1");
    xdotool("key --delay 60 Tab Tab Return");
    ASSERT_TRUE(wait_for(dialog_shown)) << "no management dialog";

    // The focus starts on the first area button: two on is "Schlüssel"; past "Bekannte Hosts"
    // comes the keys area's "Neuen Schlüssel erzeugen"; Enter in the name field makes the key.
    xdotool("key --delay 150 Tab Tab Return");
    xdotool("key --delay 150 Tab Tab Return");
    std::this_thread::sleep_for(500ms);
    xdotool("key Return");
    const fs::path made = ssh / "id_ed25519_velmora";
    ASSERT_TRUE(wait_for([&] { return fs::exists(made) && fs::exists(made.string() + ".pub"); }))
        << "no key was made in " << ssh;
    EXPECT_EQ(read_file(made.string() + ".pub").rfind("ssh-ed25519 ", 0), 0u);
    EXPECT_EQ(fs::status(made).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(dialog_shown()) << "the dialog closed with the new key";
    const fs::path open_shot = fs::path(VELMORA_SOURCE_DIR) / "test-artifacts" / "window-manage-keys.png";
    fs::create_directories(open_shot.parent_path());
    ASSERT_TRUE(save_screenshot_png(*geometry, open_shot));
    EXPECT_GE(screenshot_colours(*geometry).value_or(0), 16u) << "the window looks blank";

    xdotool("key Escape");
    ASSERT_TRUE(wait_for(dialog_gone)) << "the dialog stayed open";
    const fs::path shot = fs::path(VELMORA_SOURCE_DIR) / "test-artifacts" / "window-manage.png";
    ASSERT_TRUE(save_screenshot_png(*geometry, shot));
    EXPECT_GE(screenshot_colours(*geometry).value_or(0), 16u) << "the window looks blank";

    request_close(*id);
    EXPECT_EQ(app.wait_exit(), 0);
}
