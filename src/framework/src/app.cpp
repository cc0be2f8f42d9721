// The application builder and the run entry that picks the host.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core.h"

namespace velmora::framework {

bool PluginSet::has(Kind kind) const {
    for (auto k : order) {
        if (k == kind) return true;
    }
    return false;
}

AppBuilder& AppBuilder::single_instance(SecondStartCallback on_second_start) {
    plugins_.order.push_back(PluginSet::Kind::single_instance);
    plugins_.on_second_start = std::move(on_second_start);
    return *this;
}
AppBuilder& AppBuilder::dialog() {
    plugins_.order.push_back(PluginSet::Kind::dialog);
    return *this;
}
AppBuilder& AppBuilder::clipboard() {
    plugins_.order.push_back(PluginSet::Kind::clipboard);
    return *this;
}
AppBuilder& AppBuilder::updater() {
    plugins_.order.push_back(PluginSet::Kind::updater);
    return *this;
}
AppBuilder& AppBuilder::window_state(std::string file_name, std::uint32_t flags) {
    plugins_.order.push_back(PluginSet::Kind::window_state);
    plugins_.window_state_file = std::move(file_name);
    plugins_.window_state_flags = flags;
    return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

namespace {

// How long the managed state and the runtime's threads get to finish once the loop has ended.
constexpr auto kShutDownGrace = std::chrono::milliseconds(700);

// Ends the process with `status` unless disarmed within `grace`: the last word on a shut-down
// that something blocked.
class ExitGuard {
public:
    ExitGuard(std::chrono::milliseconds grace, int status)
        : thread_([this, grace, status] {
              std::unique_lock lock(mutex_);
              if (changed_.wait_for(lock, grace, [this] { return disarmed_; })) return;
              std::fflush(nullptr);
              std::_Exit(status);
          }) {}
    ~ExitGuard() {
        {
            std::lock_guard lock(mutex_);
            disarmed_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool disarmed_ = false;
    std::thread thread_;
};

// VELMORA_SERVE: "127.0.0.1:PORT" (PORT 0 to 65535). Only the loopback address is accepted.
ErrorOr<std::optional<std::uint16_t>> serve_port() {
    const char* value = std::getenv("VELMORA_SERVE");
    if (!value) return std::optional<std::uint16_t>{};
    std::string_view text(value);
    constexpr std::string_view prefix = "127.0.0.1:";
    if (!text.starts_with(prefix)) return fail("VELMORA_SERVE must be 127.0.0.1:PORT");
    auto digits = text.substr(prefix.size());
    std::uint16_t port = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
        return fail("VELMORA_SERVE must be 127.0.0.1:PORT");
    }
    return std::optional<std::uint16_t>(port);
}

}  // namespace

struct App::Impl {
    std::unique_ptr<Core> core;
    std::optional<std::uint16_t> serve;
};

ErrorOr<App> AppBuilder::build(AppContext context) && {
    bool has_main = false;
    for (const auto& w : context.windows) has_main = has_main || w.label == "main";
    if (!has_main) return fail("the application context declares no window \"main\"");
    if (!context.assets) return fail("the application context carries no page files");
    auto serve = serve_port();
    if (!serve) return std::unexpected(serve.error());
    auto impl = std::make_unique<App::Impl>();
    impl->core = std::make_unique<Core>(std::move(context), std::move(plugins_), std::move(setup_),
                                        std::move(handler_));
    impl->serve = *serve;
    return App(std::move(impl));
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

int App::run() {
    Core& core = *impl_->core;
    std::unique_ptr<Host> host = impl_->serve ? make_loopback_host(core, *impl_->serve) : make_window_host(core);
    core.attach(host.get());
    int status = host->run();
    // The loop has ended, so the process ends now. Work still running is told to stop; managed
    // state goes first (it may hold channels and tasks), then the runtime's threads. Whatever
    // is still blocked after a short grace (a network call on the blocking pool that cannot be
    // interrupted) is cut off by ending the process here, so nothing runs, or writes to the
    // log, after the program is meant to have ended.
    core.runtime().request_stop();
    {
        ExitGuard guard(kShutDownGrace, status);
        core.shut_down();
    }
    core.attach(nullptr);
    host.reset();
    return status;
}

}  // namespace velmora::framework
