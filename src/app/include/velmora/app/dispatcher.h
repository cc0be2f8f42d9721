#pragma once
// The command dispatcher: matches a call's name against the program's 47 commands,
// decodes the named arguments and runs the body, either at once on the UI thread or as a
// task on the asynchronous runtime. Every call is answered exactly once.
//
// Start-up registers it like this:
//   builder.setup([](framework::AppHandle& app) -> ErrorOr<void> {
//              auto ok = setup_app(app);
//              if (ok) app::bind_dispatcher(app);
//              return ok;
//          })
//          .invoke_handler(app::invoke_handler);
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "velmora/base/runtime.h"
#include "velmora/framework/invocation.h"
#include "velmora/platform/clipboard.h"

namespace velmora::framework {
class AppHandle;
}

namespace velmora::app {

class AppState;

// How the commands reach the desktop's clipboard. Each reader asks on the UI thread and
// calls `done` once with the answer, on whatever thread it has it. An empty reader counts
// as an empty clipboard.
struct ClipboardReaders {
    std::function<void(std::function<void(std::vector<std::filesystem::path>)> done)> files;
    std::function<void(std::function<void(ErrorOr<platform::ClipboardImage>)> done)> image;
};

// Where the dispatcher finds, per call, the shared state and the runtime.
struct DispatchEnv {
    // The managed AppState, or null while none is registered.
    std::function<std::shared_ptr<AppState>()> state;
    Runtime* runtime = nullptr;
    // The system clipboard (the GTK clipboard through the application handle).
    std::shared_ptr<const ClipboardReaders> clipboard;
};

class Dispatcher {
public:
    // Resolves the state from the application's managed-state registry and uses its runtime.
    void bind(framework::AppHandle& app);
    void bind(DispatchEnv env);

    // Returns false (touching nothing) when the name is not a command; otherwise the call
    // is answered, now for a synchronous command, when its task ends for the others.
    bool invoke_handler(framework::Invocation& call);

private:
    DispatchEnv env_;
};

// The process's dispatcher, for start-up: bind it in the set-up hook, register
// invoke_handler with the application builder.
void bind_dispatcher(framework::AppHandle& app);
bool invoke_handler(framework::Invocation& call);

// True when `name` is one of the program's commands (exact, case-sensitive).
bool is_command(std::string_view name);

}  // namespace velmora::app
