/*
 * Gives window tests a desktop to run on: a private Xvfb server, openbox, the program under test
 * as a child process, and helpers that inspect and steer its windows. Where a private server is
 * wanted, it has to start first, because it sets DISPLAY, which the environments built later, the
 * X calls and the shell tools all pick up. TempHome then supplies the environment for the window
 * manager and can do so for the child, whose standard output comes back through a pipe as lines.
 * The X helpers hold no connection between calls and know windows by plain ids. Screenshots
 * capture the whole screen and are narrowed to an area.
 */
#include "window_test_env.h"

#include <gtest/gtest.h>  // ahead of Xlib, whose macros (None, Bool) clash with it

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace velmora::test {

namespace fs = std::filesystem;

namespace {

// The server started by this process, or -1 when there is none; the exit handler uses it to decide
// whether there is anything to stop.
pid_t xvfb_pid = -1;

void stop_private_xvfb() {
    if (xvfb_pid <= 0) return;
    ::kill(xvfb_pid, SIGTERM);
    ::waitpid(xvfb_pid, nullptr, 0);
    xvfb_pid = -1;
}

// Starts Xvfb on display :n and waits until it accepts clients; false when it ended
// instead (the display is taken by a server that is not ours).
bool start_xvfb_on(int n, const std::string& screen) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the server; its only copy of the writing end is
    // descriptor 3. If the server dies early, that copy closes and the read below sees the end
    // instead of waiting out the minute.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t parent = ::getpid();
    const std::string display = ":" + std::to_string(n);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // The server goes when the test program goes, however it ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between fork and prctl, no death signal will come any more. The
        // changed parent id shows this case, and the child leaves at once.
        if (::getppid() != parent) ::_exit(1);
        ::dup2(fds[1], 3);  // dup2 leaves the copy open across exec
        ::execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                 "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // The server writes its display number and a line feed once it accepts clients.
    std::string answer;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reads byte by byte up to the line feed. Running out of time, a failed poll or the end of the
    // pipe leaves the answer incomplete, and the comparison after the loop treats that as a failed
    // start.
    while (answer.empty() || answer.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up -
                                                                                std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char c;
        if (::read(fds[0], &c, 1) != 1) break;
        answer += c;
    }
    ::close(fds[0]);
    // For n = 205 only "205\n" counts as success. Otherwise the child is ended and reaped here, so
    // the caller can try the next number with no process left over.
    if (answer != std::to_string(n) + "\n") {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return false;
    }
    xvfb_pid = pid;
    ::setenv("DISPLAY", display.c_str(), 1);
    return true;
}

}  // namespace

bool start_private_xvfb(const std::string& screen) {
    // The variable is set after a successful start, so a second call, or a process that inherits
    // it, keeps using the running server and registers no second exit handler.
    if (std::getenv("VELMORA_PRIVATE_XVFB")) return true;
    // Xvfb's own choice of a free display (-displayfd alone) races between servers that start
    // at the same moment and clear each other's stale lock files. So each test program first
    // takes a display number of its own under an flock, which the kernel releases with the
    // process, and only then starts a server on it.
    for (int n = 200; n < 600; ++n) {
        const std::string lock = "/tmp/velmora-x-display-" + std::to_string(n) + ".lock";
        // Close-on-exec matters for the lock too: a server that inherited the descriptor would go
        // on holding the flock after the test program had ended.
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) continue;
        // LOCK_NB makes a number held by another test program fail at once, so the loop moves on
        // to the next one instead of waiting for that program to finish.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        if (!start_xvfb_on(n, screen)) {
            ::close(fd);
            continue;
        }
        // The lock descriptor stays open for the life of the process.
        std::atexit(stop_private_xvfb);
        ::unsetenv("XAUTHORITY");
        ::setenv("VELMORA_PRIVATE_XVFB", "1", 1);
        return true;
    }
    std::fprintf(stderr, "Xvfb did not start on any display (is the xvfb package installed?)\n");
    return false;
}

TempHome::TempHome() {
    fs::create_directories(home() / ".cache");
    fs::create_directories(data());
    fs::create_directories(runtime());
    // The XDG base directory rules want the runtime directory to be accessible to its owner alone,
    // so whatever the umask left is replaced by mode 0700.
    fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
}

// Builds the environment from an empty list, so of the caller's variables just the four named here
// pass through, and those only if set. The entries of `extra` are applied last and in order: they
// can override anything above them, and the later of two entries for one name wins.
std::vector<std::string> TempHome::environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> env;
    for (const char* keep : {"DISPLAY", "XAUTHORITY", "PATH", "LANG"})
        if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    env.push_back("HOME=" + home().string());
    env.push_back("XDG_CACHE_HOME=" + (home() / ".cache").string());
    env.push_back("XDG_DATA_HOME=" + data().string());
    env.push_back("XDG_CONFIG_HOME=" + (home() / ".config").string());
    env.push_back("XDG_RUNTIME_DIR=" + runtime().string());
    // No accessibility bus and no GPU paths under Xvfb; both only slow the start down.
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("no_proxy=127.0.0.1,localhost");
    for (const auto& e : extra) {
        // "NAME=value" sets or replaces NAME; a bare "NAME" removes it.
        auto eq = e.find('=');
        // The "=" belongs to the compared prefix, so that "HOME=/x" replaces "HOME=..." but would
        // leave a variable such as "HOMEPAGE=..." alone. A bare "DISPLAY" becomes "DISPLAY=" for
        // the search and is not added again.
        std::string name = (eq == std::string::npos ? e : e.substr(0, eq)) + "=";
        std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
        if (eq != std::string::npos) env.push_back(e);
    }
    return env;
}

DriverProcess::DriverProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                             const fs::path& cwd) {
    spawn(VELMORA_WINDOW_DRIVER, args, env, cwd);
}

DriverProcess::DriverProcess(const fs::path& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const fs::path& cwd) {
    spawn(program.string(), args, env, cwd);
}

// Starts the child with its standard output on a pipe that this object reads; standard error stays
// that of the test. posix_spawn does no PATH search, so `program` has to be a path. Throws when
// the pipe or the child can't be made.
void DriverProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const fs::path& cwd) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on descriptor 1 loses the close-on-exec flag, while the pipe's original ends
    // keep it and vanish in the child. Once the parent has closed its writing end as well, the
    // child's exit can show up as end of file.
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    // Pointers are taken only once the strings are all in place, since a growing vector would move
    // them and leave the pointers dangling. The environment is copied because the call wants
    // writable char pointers.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    out_ = pipefd[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
}

DriverProcess::~DriverProcess() {
    // A child already reaped by wait_exit must not be signalled again, as its process id may
    // belong to another process by now. One still running is killed and reaped.
    if (!exited_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
}

// Waits until `deadline` for output, reads one chunk and splits off the finished lines. True means
// that bytes came, not that a line is complete; false means timeout, end of output or an error. A
// deadline already past still picks up what is waiting in the pipe.
bool DriverProcess::read_more(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    // With "rea" left over and "dy\nnex" arriving, "ready" becomes a line and "nex" stays in the
    // buffer for the next chunk. A last line without a line feed is therefore never handed out.
    while ((nl = buffer_.find('\n')) != std::string::npos) {
        lines_.push_back(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
    }
    return true;
}

// Returns the oldest line with this prefix that was not handed out before, and marks it taken.
// Lines passed over stay available to later calls with another prefix, so the order of waiting
// need not match the order of output. Stored lines are searched before the pipe is read; the
// result is empty on timeout or when the output ends.
std::optional<std::string> DriverProcess::wait_line(const std::string& prefix, std::chrono::milliseconds guard) {
    auto deadline = std::chrono::steady_clock::now() + guard;
    while (true) {
        taken_.resize(lines_.size(), false);
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (!taken_[i] && lines_[i].starts_with(prefix)) {
                taken_[i] = true;
                return lines_[i];
            }
        }
        if (!read_more(deadline)) return std::nullopt;
    }
}

// Discards the matching lines read so far, so that a later wait_line answers to newer output. It
// does not read the pipe: a line still waiting there counts as new.
void DriverProcess::take_all(const std::string& prefix) {
    taken_.resize(lines_.size(), false);
    for (std::size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].starts_with(prefix)) taken_[i] = true;
}

// Returns the child's exit code, or -1 when a signal ended it or `guard` ran out. After a timeout
// the child counts as running, so a later call can wait again and the destructor kills it.
int DriverProcess::wait_exit(std::chrono::seconds guard) {
    if (exited_) return status_;
    auto deadline = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A process can be reaped only once, so the result is kept for repeated calls and for
            // the destructor.
            exited_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return status_;
        }
        // Emptying the pipe while waiting keeps a talkative child from blocking on a full pipe and
        // never exiting. It also paces the loop, by up to 100 ms a round while the child is
        // silent.
        read_more(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    }
    return -1;
}

// --- X11 ------------------------------------------------------------------------------------

namespace {

// A connection to the display in DISPLAY that closes with its scope; `d` is null when no server
// answers.
struct Display_ {
    Display* d = XOpenDisplay(nullptr);
    ~Display_() {
        if (d) XCloseDisplay(d);
    }
};

std::optional<long> window_pid(Display* d, Window w) {
    Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
    // With only-if-exists set, None means that no client has ever used this property name, so no
    // window can carry it.
    if (pid_atom == None) return std::nullopt;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) !=
            Success ||
        !data || items == 0) {
        if (data) XFree(data);
        return std::nullopt;
    }
    // Xlib hands out 32-bit property items as an array of long, even where long has 64 bits, so
    // the value must be read as a long and not as a 32-bit integer.
    long pid = *reinterpret_cast<long*>(data);
    XFree(data);
    return pid;
}

// The first mapped, viewable window below `parent` (up to `depth` levels down: a window
// manager puts its frame in between) that `match` accepts.
std::optional<Window> search(Display* d, Window parent, int depth,
                             const std::function<bool(Display*, Window, const XWindowAttributes&)>& match) {
    Window root_ret, parent_ret;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, parent, &root_ret, &parent_ret, &children, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < n && !found; ++i) {
        XWindowAttributes attrs;
        // A window that isn't viewable is skipped together with everything below it, as its
        // children can't be visible either.
        if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
        // Depth first: a window that matches is taken without looking inside it. A depth of 2 from
        // the root covers three levels, such as frame, client and a child of the client.
        if (match(d, children[i], attrs)) found = children[i];
        else if (depth > 0) found = search(d, children[i], depth - 1, match);
    }
    if (children) XFree(children);
    return found;
}

// Looks for a matching window until one appears or `guard` has passed.
std::optional<unsigned long> wait_for_window(
    std::chrono::seconds guard, const std::function<bool(Display*, Window, const XWindowAttributes&)>& match) {
    auto deadline = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < deadline) {
        Display_ x;
        // Without a display, waiting can't help, so this gives up at once instead of using up the
        // guard.
        if (!x.d) return std::nullopt;
        if (auto w = search(x.d, DefaultRootWindow(x.d), 2, match)) return *w;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

}  // namespace

std::optional<unsigned long> find_window(pid_t pid, std::chrono::seconds guard) {
    return wait_for_window(guard, [pid](Display* d, Window w, const XWindowAttributes& attrs) {
        // The minimum width passes over small helper windows of the same process. A window without
        // a process id gives an empty optional, which equals no pid.
        return attrs.width >= 300 && window_pid(d, w) == pid;
    });
}

std::optional<unsigned long> find_window_titled(const std::string& title, std::chrono::seconds guard) {
    return wait_for_window(guard,
                           [&title](Display*, Window w, const XWindowAttributes&) { return window_title(w) == title; });
}

bool window_maximized(unsigned long window) {
    Display_ x;
    Atom state = XInternAtom(x.d, "_NET_WM_STATE", False);
    Atom vert = XInternAtom(x.d, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    Atom horz = XInternAtom(x.d, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x.d, window, state, 0, 64, False, XA_ATOM, &type, &format, &items, &after, &data) !=
            Success ||
        !data)
        return false;
    // Maximized means both directions: a window stretched only vertically or only horizontally
    // gives false, as does one without the state property.
    bool v = false, h = false;
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < items; ++i) {
        v = v || atoms[i] == vert;
        h = h || atoms[i] == horz;
    }
    XFree(data);
    return v && h;
}

// Starts openbox and returns once it manages the screen, or after 300 looks 100 ms apart, about 30
// seconds. `running_` stays false on failure, which the caller has to check, since nothing is
// thrown.
WindowManager::WindowManager(const TempHome& home) {
    auto env_s = home.environment();
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    char arg0[] = "openbox", arg1[] = "--sm-disable";
    char* argv[] = {arg0, arg1, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = ::posix_spawnp(&pid_, "openbox", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    // Managing once the root window names its supporting window manager.
    Display_ x;
    Atom check = XInternAtom(x.d, "_NET_SUPPORTING_WM_CHECK", False);
    for (int i = 0; i < 300 && !running_; ++i) {
        Atom type;
        int format;
        unsigned long items = 0, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(x.d, DefaultRootWindow(x.d), check, 0, 1, False, XA_WINDOW, &type, &format, &items,
                               &after, &data) == Success &&
            data && items == 1)
            running_ = true;
        if (data) XFree(data);
        if (!running_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

WindowManager::~WindowManager() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

// The arguments pass through a shell, so the caller quotes text with spaces or special characters.
// The result is the raw wait status: 0 for success, while an exit code of 1 arrives as 256.
int xdotool(const std::string& arguments) { return std::system(("xdotool " + arguments + " >/dev/null 2>&1").c_str()); }

std::optional<WindowGeometry> window_geometry(unsigned long window) {
    Display_ x;
    if (!x.d) return std::nullopt;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(x.d, window, &attrs)) return std::nullopt;
    int rx = 0, ry = 0;
    Window child;
    // The attributes give a position relative to the parent, which under a window manager is
    // usually its frame. Translating the window's own corner (0, 0) to the root gives screen
    // coordinates, as the mouse and the screenshots need them.
    XTranslateCoordinates(x.d, window, DefaultRootWindow(x.d), 0, 0, &rx, &ry, &child);
    return WindowGeometry{rx, ry, attrs.width, attrs.height};
}

std::optional<std::string> window_title(unsigned long window) {
    Display_ x;
    if (!x.d) return std::nullopt;
    Atom name = XInternAtom(x.d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(x.d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so 1024 allows 4096 bytes of title; anything beyond is cut
    // off.
    if (XGetWindowProperty(x.d, window, name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) != Success ||
        !data)
        return std::nullopt;
    std::string title(reinterpret_cast<char*>(data), items);
    XFree(data);
    return title;
}

// Tells what the window asks for, not whether a frame is really there. Without the hint, or with
// one too short to hold the decorations field, the usual case holds: the window manager draws a
// frame.
bool window_decorated_by_wm(unsigned long window) {
    // GTK asks for no frame with _MOTIF_WM_HINTS decorations = 0.
    Display_ x;
    Atom hints = XInternAtom(x.d, "_MOTIF_WM_HINTS", True);
    if (hints == None) return true;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x.d, window, hints, 0, 5, False, AnyPropertyType, &type, &format, &items, &after, &data) !=
            Success ||
        !data || items < 3) {
        if (data) XFree(data);
        return true;
    }
    long* v = reinterpret_cast<long*>(data);
    // Item 0 holds the flags and item 2 the decorations. Flags 2 with decorations 0 gives false;
    // flags 1 with decorations 0 gives true, because that field then isn't marked as valid.
    bool decorated = !((v[0] & 2) && v[2] == 0);  // MWM_HINTS_DECORATIONS set, no decorations
    XFree(data);
    return decorated;
}

bool window_viewable(unsigned long window) {
    Display_ x;
    XWindowAttributes attrs;
    return XGetWindowAttributes(x.d, window, &attrs) && attrs.map_state == IsViewable;
}

// Sends the message a window manager sends for its close button, so the program runs its own close
// handling and may still ask or refuse. Returns without waiting for any effect.
void request_close(unsigned long window) {
    Display_ x;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(x.d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(x.d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(x.d, window, False, NoEventMask, &ev);
    XFlush(x.d);
}

// Only sends the request: a window manager may carry it out later or adjust it, so the new
// geometry has to be waited for.
void move_resize(unsigned long window, int x_pos, int y_pos, int width, int height) {
    Display_ x;
    XMoveResizeWindow(x.d, window, x_pos, y_pos, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(x.d);
}

namespace {

// The root window as 8-bit RGB pixels ("import -window root").
struct RootShot {
    int width = 0, height = 0;
    std::vector<unsigned char> pixels;
    std::uint32_t at(int x, int y) const {
        // Rows follow each other without padding, three bytes a pixel: in a 1280 wide shot, (2, 1)
        // starts at byte (1280 + 2) * 3 = 3846. Bytes 10, 15, 1c in hex become 0x10151c. The
        // position must lie inside the shot; for_each_pixel sees to that.
        const unsigned char* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
        return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
    }
};

std::optional<RootShot> shoot_root() {
    char tmpl[] = "/tmp/velmora-shot-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    std::string file = tmpl;
    std::string cmd = "import -window root -depth 8 ppm:" + file + " 2>/dev/null";
    int rc = std::system(cmd.c_str());
    std::ifstream in(file, std::ios::binary);
    std::string magic;
    RootShot shot;
    int maxval = 0;
    in >> magic >> shot.width >> shot.height >> maxval;
    // Exactly one whitespace byte separates the PPM header from the pixels. Left unread, it would
    // shift each colour by one byte; skipping all whitespace could swallow pixel data.
    in.get();
    if (rc != 0 || magic != "P6" || maxval != 255 || shot.width <= 0 || shot.height <= 0) {
        ::unlink(file.c_str());
        return std::nullopt;
    }
    shot.pixels.resize(static_cast<std::size_t>(shot.width) * shot.height * 3);
    in.read(reinterpret_cast<char*>(shot.pixels.data()), static_cast<std::streamsize>(shot.pixels.size()));
    ::unlink(file.c_str());
    // A file shorter than its header promises fails here, so no half-filled shot gets out.
    if (!in) return std::nullopt;
    return shot;
}

// Calls `each(colour)` for every pixel of `area` that lies on the screen.
template <typename F>
void for_each_pixel(const RootShot& shot, const WindowGeometry& area, F&& each) {
    // An area at x = -10 with width 100 is visited from 0 to 89; one wholly off the screen gives
    // no calls at all.
    for (int y = std::max(0, area.y); y < std::min(shot.height, area.y + area.height); ++y)
        for (int x = std::max(0, area.x); x < std::min(shot.width, area.x + area.width); ++x) each(shot.at(x, y));
}

}  // namespace

// Counts the distinct colours in `area`, including those of any window lying over it. Empty means
// that no screenshot could be taken, while 0 means that the area is off the screen.
std::optional<std::size_t> screenshot_colours(const WindowGeometry& area) {
    auto shot = shoot_root();
    if (!shot) return std::nullopt;
    std::set<std::uint32_t> colours;
    for_each_pixel(*shot, area, [&](std::uint32_t c) { colours.insert(c); });
    return colours.size();
}

// Counts exact matches only, so a dimmed or blended shade of `rgb` doesn't count. A failed
// screenshot gives an empty result, which lets the caller choose what that means.
std::optional<std::size_t> screenshot_pixels_of(const WindowGeometry& area, std::uint32_t rgb) {
    auto shot = shoot_root();
    if (!shot) return std::nullopt;
    std::size_t count = 0;
    for_each_pixel(*shot, area, [&](std::uint32_t c) { count += c == rgb ? 1 : 0; });
    return count;
}

bool save_screenshot_png(const WindowGeometry& area, const fs::path& file) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // Builds a crop such as "1100x700+90+34": size first, then the offset on the screen. The
    // +repage in the command drops that offset from the saved image.
    std::string crop = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" + std::to_string(area.x) +
                       "+" + std::to_string(area.y);
    std::string cmd = "import -window root -crop " + crop + " +repage png:'" + file.string() + "' 2>/dev/null";
    // On an error file_size returns the largest possible value, which would pass the size test, so
    // `ec` is checked after it.
    return std::system(cmd.c_str()) == 0 && fs::file_size(file, ec) > 0 && !ec;
}

}  // namespace velmora::test
