#pragma once
// Building and running the application: plug-ins, the set-up hook and the command handler are
// registered on an AppBuilder, which is then built from the application context and run.
//
//   AppBuilder builder;
//   if (!getenv("VELMORA_MULTI_INSTANCE")) builder.single_instance(on_second_start);
//   builder.dialog().clipboard().updater().window_state(".window-state.json", kWholeWindowState)
//          .setup(setup_app).invoke_handler(invoke_handler);
//   auto app = std::move(builder).build(std::move(context));   // ErrorOr<App>
//   return app->run();
//
// run() serves the page in the window, or over loopback HTTP when VELMORA_SERVE is set.
#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "velmora/base/error.h"
#include "velmora/base/runtime.h"
#include "velmora/framework/context.h"
#include "velmora/framework/invocation.h"
#include "velmora/platform/clipboard.h"

namespace velmora::framework {

// A window of the application as the program's own code may drive it. UI thread only.
class Window {
public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;
    virtual ErrorOr<void> unminimize() = 0;
    virtual ErrorOr<void> set_focus() = 0;
};

// The running application as hooks and callbacks see it.
class AppHandle {
public:
    virtual ~AppHandle() = default;

    virtual const AppContext& context() const = 0;
    // Runs fn on the UI thread, after the current callback; callable from any thread.
    virtual void post_ui(std::function<void()> fn) = 0;
    // The asynchronous runtime (tasks, network) with its blocking pool.
    virtual Runtime& runtime() = 0;
    // The window with that label; nullptr when there is none (e.g. under the loopback host).
    virtual Window* window(std::string_view label) = 0;
    // The image on the system clipboard, read through the clipboard plug-in on the UI
    // thread; `done` runs there. Callable from any thread. An error when the plug-in is not
    // registered, or the clipboard holds no image or cannot be read.
    virtual void read_clipboard_image(std::function<void(ErrorOr<platform::ClipboardImage>)> done) = 0;

    // Per-user application-data folder joined with the identifier:
    // $XDG_DATA_HOME (else ~/.local/share) / identifier. Fails when no home folder is known.
    ErrorOr<std::filesystem::path> app_data_dir() const;
    // The user's home folder ($HOME, else the password database).
    static ErrorOr<std::filesystem::path> home_dir();

    // Managed state: one shared object per type, registered once, reachable by every call.
    template <typename T>
    void manage(std::shared_ptr<T> state) {
        std::lock_guard lock(state_mutex_);
        state_.try_emplace(std::type_index(typeid(T)), std::move(state));
    }
    template <typename T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(state_mutex_);
        auto it = state_.find(std::type_index(typeid(T)));
        if (it == state_.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

protected:
    // Released by the host when the event loop has ended.
    void release_state() {
        std::lock_guard lock(state_mutex_);
        state_.clear();
    }

private:
    mutable std::mutex state_mutex_;
    std::unordered_map<std::type_index, std::any> state_;
};

// Called on the UI thread of the running copy when another copy starts.
using SecondStartCallback = std::function<void(AppHandle& app, std::vector<std::string> args, std::string cwd)>;
// Runs once on the UI thread when the event loop starts; an error ends the program with
// "Failed to setup app: {}".
using SetupHook = std::function<ErrorOr<void>(AppHandle& app)>;

// What was registered, in registration order. Read by the hosts.
struct PluginSet {
    enum class Kind { single_instance, dialog, clipboard, updater, window_state };
    std::vector<Kind> order;
    SecondStartCallback on_second_start;
    std::string window_state_file;
    std::uint32_t window_state_flags = 0;
    bool has(Kind kind) const;
};

class App;

// The window-state flags that keep every item: size, position, maximized, visible,
// decorations and full screen.
inline constexpr std::uint32_t kWholeWindowState = 63;

class AppBuilder {
public:
    AppBuilder& single_instance(SecondStartCallback on_second_start);
    AppBuilder& dialog();
    AppBuilder& clipboard();
    AppBuilder& updater();
    AppBuilder& window_state(std::string file_name, std::uint32_t flags);
    AppBuilder& setup(SetupHook hook);
    AppBuilder& invoke_handler(InvokeHandler handler);

    // Fails with a description when the context cannot carry the application (no window
    // "main", a page file missing, the loopback address unusable).
    ErrorOr<App> build(AppContext context) &&;

private:
    PluginSet plugins_;
    SetupHook setup_;
    InvokeHandler handler_;
};

class App {
public:
    struct Impl;
    explicit App(std::unique_ptr<Impl> impl);
    App(App&&) noexcept;
    App& operator=(App&&) noexcept;
    ~App();

    // Runs the event loop until the application ends; returns the process exit status.
    // With VELMORA_SERVE=127.0.0.1:PORT set, no window opens and the page and commands are
    // served over HTTP on that address instead.
    int run();

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::framework
