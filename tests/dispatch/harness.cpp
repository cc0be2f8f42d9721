/*
 * Turns a command name and a payload into an invocation, hands it to the dispatcher and stores
 * what the reply receives in a Pending held by both the test and the reply, so a late answer still
 * has a place to land. Names the dispatcher declines are rejected here, and channel references
 * resolve to recorders kept in the harness. A global test environment, set up before the first
 * test, puts a recording xdg-open first on PATH and points the key commands at a private SSH
 * folder.
 */
#include "harness.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "velmora/log/event_log.h"
#include "velmora/secrets/secrets.h"

namespace velmora::test {

namespace fs = std::filesystem;

Harness::Harness() {
    fs::create_directories(root / "data" / "logs");
    fs::create_directories(root / "edit");
    state = std::make_shared<app::AppState>(root / "data", log::make_event_log(root / "data" / "logs"), root / "edit",
                                            std::nullopt, std::make_shared<secrets::Secrets>(nullptr));
    runtime = std::make_unique<Runtime>(2, 2);
    // The lambda holds its own share of the state and not the harness, so the reset in the
    // destructor gives up only the harness's share.
    auto s = state;
    dispatcher.bind(app::DispatchEnv{[s] { return s; }, runtime.get()});
}

// The runtime stops first, while the state, the channels and the scratch folder still exist,
// because running tasks may use all three.
Harness::~Harness() {
    runtime->shutdown();
    state.reset();
}

std::shared_ptr<Pending> Harness::start(const std::string& name,
                                        std::variant<nlohmann::json, framework::RawBody> payload, bool* handled) {
    auto pending = std::make_shared<Pending>();
    framework::Invocation inv;
    inv.command = name;
    inv.payload = std::move(payload);
    inv.reply = Reply([pending](bool ok, nlohmann::json value) {
        {
            std::lock_guard lock(pending->mutex);
            pending->answers.push_back({ok, std::move(value)});
        }
        pending->cv.notify_all();
    });
    // Channel references of the form "__channel__:N", as the hosts write them.
    inv.channel = [this](const nlohmann::json& ref) -> ErrorOr<ChannelPtr> {
        // The prefix is 12 characters long, so "__channel__:7" leaves "7", which becomes channel
        // 7. The same number gives the same recorder in every call on this harness.
        if (!ref.is_string() || !ref.get<std::string>().starts_with("__channel__:"))
            return fail("expected a channel reference, found " + ref.dump());
        auto id = static_cast<std::uint32_t>(std::stoul(ref.get<std::string>().substr(12)));
        auto& ch = channels[id];
        if (!ch) ch = std::make_shared<RecordingChannel>();
        return ch;
    };
    // Passed without a move, because the reply is needed again if the name is declined.
    bool taken = dispatcher.invoke_handler(inv);
    // What the framework does with a name the handler did not take.
    if (!taken) inv.reply.reject("Command " + name + " not found");
    if (handled) *handled = taken;
    return pending;
}

std::shared_ptr<Pending> Harness::start(const std::string& name, nlohmann::json args, bool* handled) {
    // The explicit variant selects the other overload; passing the JSON on as it is would call
    // this function again without end.
    return start(name, std::variant<nlohmann::json, framework::RawBody>(std::move(args)), handled);
}

Answer Harness::call(const std::string& name, nlohmann::json args) {
    bool handled = false;
    auto pending = start(name, std::move(args), &handled);
    EXPECT_TRUE(handled) << name;
    if (!handled) return {};
    return pending->wait();
}

void Harness::drain() {
    std::promise<void> io_done;
    asio::post(runtime->io(), [&] { io_done.set_value(); });
    io_done.get_future().wait();
}

}  // namespace velmora::test

namespace velmora::test {

namespace {

class FakeDesktop : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velmora-fake-desktop-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        const auto script = dir_ / "xdg-open";
        {
            std::ofstream out(script);
            out << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" << (dir_ / "opened.txt").string()
                << "\"\n";
        }
        // The script needs the execute bit to be found through PATH, and the block above has
        // closed it by then, so it is complete before anything starts it.
        fs::permissions(script, fs::perms::owner_all);
        // Key commands work in a private SSH folder, never in the user's.
        fs::create_directories(dir_ / "ssh");
        ::setenv("VELMORA_SSH_DIR", (dir_ / "ssh").c_str(), 1);
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (dir_.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path dir_;
};

// Registered during static initialisation, before the tests run. GoogleTest owns and deletes the
// object; this pointer only serves the two functions below, whose paths are right once SetUp has
// run.
FakeDesktop* fake_desktop = static_cast<FakeDesktop*>(::testing::AddGlobalTestEnvironment(new FakeDesktop));

}  // namespace

std::filesystem::path desktop_log() { return fake_desktop->dir_ / "opened.txt"; }
std::filesystem::path ssh_folder() { return fake_desktop->dir_ / "ssh"; }

}  // namespace velmora::test
