#pragma once
// What the window tests share: a fresh home per test, the driver program as a child process
// whose output lines the test reads, and a few X11 requests against the Xvfb display.
#include <sys/types.h>

#include "scratch_dir.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

// HOME, XDG_CACHE_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR (0700) below one temporary folder,
// removed at the end.
class TempHome {
public:
    TempHome();
    const std::filesystem::path& root() const { return scratch_.path(); }
    std::filesystem::path home() const { return root() / "home"; }
    std::filesystem::path data() const { return root() / "home/.local/share"; }
    std::filesystem::path runtime() const { return root() / "run"; }
    // The environment for a driver; `extra` entries "NAME=value" set or replace a variable,
    // a bare "NAME" removes it.
    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;

private:
    velmora::testing::ScratchDir scratch_{"velmora-window"};
};

class DriverProcess {
public:
    // Starts the window driver with `args` and `env` (the whole environment) in `cwd`.
    DriverProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::filesystem::path& cwd);
    // Starts `program` (another executable, e.g. the application itself) the same way.
    DriverProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, const std::filesystem::path& cwd);
    ~DriverProcess();  // kills a driver that is still running
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The first line not taken yet that starts with `prefix`; other lines stay for later
    // calls (all are kept in lines()).
    // Nothing when the driver ended or the guard deadline passed first.
    std::optional<std::string> wait_line(const std::string& prefix,
                                         std::chrono::milliseconds guard = std::chrono::seconds(90));
    // Marks every line read so far that starts with `prefix` as taken.
    void take_all(const std::string& prefix);
    // Waits for the driver to end; its exit status, or -1 when it did not end normally.
    int wait_exit(std::chrono::seconds guard = std::chrono::seconds(90));
    const std::vector<std::string>& lines() const { return lines_; }

private:
    void spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::filesystem::path& cwd);
    bool read_more(std::chrono::steady_clock::time_point deadline);
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
    std::vector<bool> taken_;
    bool exited_ = false;
    int status_ = -1;
};

// Starts a private Xvfb (by default 1280 x 800 x 24) for this process and points DISPLAY at it, unless
// this process already has one. Each test program takes a display number of its own under a
// lock the kernel releases with the process, so programs that ctest runs side by side never
// share or race for one, as with `xvfb-run -a`; the server ends with this process. False, with
// the reason on stderr, when it could not start.
bool start_private_xvfb(const std::string& screen = "1280x800x24");

// A real window manager (openbox) on the test display, for as long as the object lives.
class WindowManager {
public:
    explicit WindowManager(const TempHome& home);
    ~WindowManager();
    bool running() const { return running_; }

private:
    pid_t pid_ = -1;
    bool running_ = false;
};

// Runs xdotool with these arguments on the test display; its exit status.
int xdotool(const std::string& arguments);

// X11 on the test display ($DISPLAY).
struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;
};
// The mapped top-level window of process `pid` (its _NET_WM_PID), waiting for it to appear.
std::optional<unsigned long> find_window(pid_t pid, std::chrono::seconds guard = std::chrono::seconds(60));
// A mapped window titled `title` (a dialog), waiting for it to appear.
std::optional<unsigned long> find_window_titled(const std::string& title,
                                                std::chrono::seconds guard = std::chrono::seconds(60));
std::optional<WindowGeometry> window_geometry(unsigned long window);
std::optional<std::string> window_title(unsigned long window);
bool window_decorated_by_wm(unsigned long window);
// Whether the window manager shows the window maximised (_NET_WM_STATE).
bool window_maximized(unsigned long window);
// Whether the window is mapped and viewable (not minimised away by the window manager).
bool window_viewable(unsigned long window);
// Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
void request_close(unsigned long window);
// Moves and resizes the window the way a window manager does for a user.
void move_resize(unsigned long window, int x, int y, int width, int height);
// A screenshot of the root window ("import -window root"): the number of distinct colours
// inside `area`.
std::optional<std::size_t> screenshot_colours(const WindowGeometry& area);
// The number of pixels inside `area` whose colour is exactly `rgb` (0xRRGGBB).
std::optional<std::size_t> screenshot_pixels_of(const WindowGeometry& area, std::uint32_t rgb);
// Saves `area` of the root window as a PNG file; whether that worked.
bool save_screenshot_png(const WindowGeometry& area, const std::filesystem::path& file);

}  // namespace velmora::test
