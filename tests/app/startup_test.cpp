// Starts the program itself with its loopback host and looks at what it leaves behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using velmora::testing::read_file;
using velmora::testing::ScratchDir;

// How a copy of the program is started.
enum class Mode {
    serve,      // the loopback host (VELMORA_SERVE=127.0.0.1:0)
    window,     // the window host on a virtual display (xvfb-run), in its own process group
    no_display  // the window host without a display: it can only hand over or fail
};

// The program, started with a clean environment of its own; stdout is read through a pipe,
// stderr goes to a file.
class Program {
public:
    Program(const fs::path& scratch, std::map<std::string, std::optional<std::string>> overrides,
            Mode mode = Mode::serve)
        : stderr_path_(scratch / ("stderr-" + std::to_string(++count_) + ".txt")), own_group_(mode == Mode::window) {
        std::map<std::string, std::string> env = {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (scratch / "home").string()},
            {"XDG_RUNTIME_DIR", (scratch / "run").string()},
            {"XDG_CACHE_HOME", (scratch / "cache").string()},
            {"VELMORA_SERVE", "127.0.0.1:0"},
            {"VELMORA_DATA_DIR", (scratch / "data").string()},
            {"VELMORA_MULTI_INSTANCE", ""},
            {"NO_AT_BRIDGE", "1"},
        };
        if (mode != Mode::serve) env.erase("VELMORA_SERVE");
        for (const char* keep : {"DBUS_SESSION_BUS_ADDRESS"})
            if (const char* v = std::getenv(keep)) env[keep] = v;
        for (auto& [k, v] : overrides) {
            if (v) env[k] = *v;
            else env.erase(k);
        }
        fs::create_directories(scratch / "home");
        fs::create_directories(scratch / "run");
        ::chmod((scratch / "run").c_str(), 0700);
        std::vector<std::string> env_text;
        for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::string program = std::string(VELMORA_BINARY_DIR) + "/velmora";
        std::string xvfb = "/usr/bin/xvfb-run";
        std::string auto_display = "-a";
        std::vector<char*> argv;
        if (mode == Mode::window) argv = {xvfb.data(), auto_display.data()};
        argv.push_back(program.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        if (own_group_) {
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attr, 0);
        }
        if (::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0)
            throw std::runtime_error("spawn failed");
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        stdout_fd_ = out[0];
        group_ = pid_;
    }

    ~Program() {
        if (pid_ > 0) {
            signal_all(SIGKILL);
            wait();
        }
        ::close(stdout_fd_);
    }

    // The first line on standard output; empty when the program closed it first.
    std::string first_line() {
        std::string line;
        char c;
        while (::read(stdout_fd_, &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    }

    // Waits for the end and returns the wait status.
    int wait() {
        if (pid_ > 0) {
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }

    // False once the program has ended (it is then reaped).
    bool running() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, &status_, WNOHANG) != pid_) return true;
        pid_ = -1;
        return false;
    }

    void stop() {
        signal_all(SIGTERM);
        if (own_group_ && pid_ > 0) {
            // Whatever the display wrapper left of its group goes too, while the leader is
            // not yet reaped, so the group id still names only these processes.
            siginfo_t info{};
            ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
            ::kill(-group_, SIGKILL);
        }
        wait();
    }

    std::string stderr_text() const { return read_file(stderr_path_); }

private:
    // The program, or with the display wrapper its whole process group.
    void signal_all(int sig) {
        if (own_group_) ::kill(-pid_, sig);
        else ::kill(pid_, sig);
    }

    static inline int count_ = 0;
    fs::path stderr_path_;
    bool own_group_;
    pid_t pid_ = -1;
    pid_t group_ = -1;
    int status_ = 0;
    int stdout_fd_ = -1;
};

std::vector<json> log_records(const fs::path& data_dir) {
    std::vector<json> out;
    std::istringstream in(read_file(data_dir / "logs" / "current.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
}

TEST(Startup, FirstRecordOfAStartedProgramIsAppStart) {
    ScratchDir scratch;
    Program program(scratch.path(), {});
    const auto line = program.first_line();
    ASSERT_TRUE(line.starts_with("VELMORA_SERVE http://127.0.0.1:")) << line << program.stderr_text();
    program.stop();
    const auto records = log_records(scratch.path() / "data");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0]["seq"], 1);
    EXPECT_EQ(records[0]["cat"], "sys");
    EXPECT_EQ(records[0]["ev"], "app_start");
    EXPECT_EQ(records[0]["data"]["os"], "linux");
    EXPECT_EQ(records[0]["data"]["version"], "0.21.1");
    EXPECT_GE(records[0]["data"]["cpus"].get<int>(), 1);
}

TEST(Startup, DataFolderWithMissingParentsIsCreated) {
    ScratchDir scratch;
    const auto data = scratch.path() / "deep" / "er" / "data";
    Program program(scratch.path(), {{"VELMORA_DATA_DIR", data.string()}});
    ASSERT_TRUE(program.first_line().starts_with("VELMORA_SERVE ")) << program.stderr_text();
    program.stop();
    EXPECT_TRUE(fs::exists(data / "logs" / "current.jsonl"));
}

TEST(Startup, DataFolderThatCannotBeCreatedStopsTheProgram) {
    ScratchDir scratch;
    std::ofstream(scratch.path() / "file") << "x";
    Program program(scratch.path(), {{"VELMORA_DATA_DIR", (scratch.path() / "file" / "data").string()}});
    EXPECT_EQ(program.first_line(), "");  // never served
    const int status = program.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_TRUE(program.stderr_text().starts_with("Failed to setup app: ")) << program.stderr_text();
    EXPECT_FALSE(fs::exists(scratch.path() / "file" / "data"));
}

TEST(Startup, DefaultDataFolderFollowsXdgDataHome) {
    ScratchDir scratch;
    const auto xdg = scratch.path() / "xdg";
    Program program(scratch.path(), {{"VELMORA_DATA_DIR", std::nullopt}, {"XDG_DATA_HOME", xdg.string()}});
    ASSERT_TRUE(program.first_line().starts_with("VELMORA_SERVE ")) << program.stderr_text();
    program.stop();
    EXPECT_EQ(log_records(xdg / "app.velmora.desktop").at(0)["ev"], "app_start");
}

TEST(Startup, ApplicationThatCannotBeBuiltDoesNotStart) {
    ScratchDir scratch;
    Program program(scratch.path(), {{"VELMORA_SERVE", "0.0.0.0:80"}});
    EXPECT_EQ(program.first_line(), "");
    const int status = program.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    EXPECT_TRUE(program.stderr_text().starts_with("Fenster konnte nicht starten: ")) << program.stderr_text();
    EXPECT_FALSE(fs::exists(scratch.path() / "data"));  // the set-up never ran
}

// Waits until the program's set-up has written its start record (the guard is registered
// before the event loop starts, so the copy then owns it).
// Returns false when the program ended before that.
bool wait_for_start(Program& program, const fs::path& data_dir) {
    while (read_file(data_dir / "logs" / "current.jsonl").find("\"app_start\"") == std::string::npos) {
        if (!program.running()) return false;
        ::usleep(20'000);
    }
    return true;
}

int app_starts(const fs::path& data_dir) {
    int starts = 0;
    for (const auto& r : log_records(data_dir)) starts += r["ev"] == "app_start";
    return starts;
}

TEST(Startup, SecondCopyHandsOverAndEnds) {
    ScratchDir scratch;
    Program first(scratch.path(), {{"VELMORA_MULTI_INSTANCE", std::nullopt}}, Mode::window);
    ASSERT_TRUE(wait_for_start(first, scratch.path() / "data")) << first.stderr_text();
    // The second copy has no display: it can only end well by handing over.
    Program second(scratch.path(), {{"VELMORA_MULTI_INSTANCE", std::nullopt}}, Mode::no_display);
    const int status = second.wait();
    ASSERT_TRUE(WIFEXITED(status)) << second.stderr_text();
    EXPECT_EQ(WEXITSTATUS(status), 0) << second.stderr_text();
    EXPECT_EQ(second.stderr_text(), "");
    first.stop();
    // Only the first copy ran its set-up.
    EXPECT_EQ(app_starts(scratch.path() / "data"), 1);
}

struct GuardCase {
    const char* name;
    std::optional<std::string> first_variable;   // VELMORA_MULTI_INSTANCE of the running copy
    std::optional<std::string> second_variable;  // and of the copy started afterwards
};

TEST(Startup, CopiesOutsideTheGuardNeitherHandOverNorReceive) {
    const std::vector<GuardCase> cases = {
        {"both with the empty value", "", ""},
        {"later copy with a value", std::nullopt, "1"},
        // The running copy takes no part, so the later one becomes the owner itself.
        {"running copy with the variable", "", std::nullopt},
    };
    for (const auto& c : cases) {
        ScratchDir scratch;
        Program first(scratch.path(), {{"VELMORA_MULTI_INSTANCE", c.first_variable}}, Mode::window);
        ASSERT_TRUE(wait_for_start(first, scratch.path() / "data")) << c.name << first.stderr_text();
        Program second(scratch.path(), {{"VELMORA_MULTI_INSTANCE", c.second_variable}}, Mode::no_display);
        const int status = second.wait();
        // It did not hand over: it went on to open its window and found no display.
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_NE(WEXITSTATUS(status), 0) << c.name;
        EXPECT_NE(second.stderr_text().find("Fenster konnte nicht starten"), std::string::npos)
            << c.name << ": " << second.stderr_text();
        first.stop();
    }
}

}  // namespace
