#include "keyring_session.h"

#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmora::secrets::testing {

namespace {

// Starts the never-answering service in the session's process group (so that ending the
// session ends it too) and waits for it to own the name; -1 when it did not start.
pid_t start_silent_service(pid_t group, std::string& failure) {
    int out[2];
    if (::pipe(out) != 0) {
        failure = "pipe";
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, group);
    // The system's Python, whose packages hold python3-dbus.
    const char* argv[] = {"/usr/bin/python3", VELMORA_SILENT_SECRET_SERVICE, nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        failure = "/usr/bin/python3 did not start";
        return -1;
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line != "ready") failure = "the silent Secret Service did not start (python3-dbus missing?)";
    return pid;
}

}  // namespace

KeyringSession::KeyringSession(Service service) {
    const auto home = dir_ / "home";
    const auto runtime = dir_ / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);

    // dbus-run-session lives as long as its child; the child prints the bus address and
    // then waits for its standard input to close, which the destructor causes by killing
    // the session.
    int out[2];
    if (::pipe(out) != 0) {
        failure_ = "pipe";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const char* argv[] = {"dbus-run-session",
                          "--",
                          "sh",
                          "-c",
                          "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"; exec sleep 100000",
                          nullptr};
    int rc = posix_spawnp(&session_pid_, argv[0], &actions, &attr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (rc != 0) {
        session_pid_ = -1;
        ::close(out[0]);
        failure_ = "dbus-run-session did not start";
        return;
    }
    std::string address;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    if (address.empty()) {
        failure_ = "no bus address";
        return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    if (service == Service::silent) {
        silent_pid_ = start_silent_service(session_pid_, failure_);
        return;
    }

    auto unlocked = keys::testing::run({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, "test-password");
    if (unlocked.status != 0) {
        failure_ = "gnome-keyring-daemon --unlock: " + unlocked.err;
        return;
    }
    auto started = keys::testing::run({"gnome-keyring-daemon", "--start", "--components=secrets"});
    if (started.status != 0) failure_ = "gnome-keyring-daemon --start: " + started.err;
}

KeyringSession::~KeyringSession() {
    if (session_pid_ > 0) {
        // The session's process group: dbus-run-session, its bus and the waiting child.
        ::kill(-session_pid_, SIGTERM);
        int status = 0;
        ::waitpid(session_pid_, &status, 0);
    }
    if (silent_pid_ > 0) {
        ::kill(silent_pid_, SIGTERM);
        int status = 0;
        ::waitpid(silent_pid_, &status, 0);
    }
}

}  // namespace velmora::secrets::testing
