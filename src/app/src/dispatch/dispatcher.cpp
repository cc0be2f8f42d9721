#include "velmora/app/dispatcher.h"

#include <asio/post.hpp>

#include "command_table.h"
#include "velmora/app/app_state.h"
#include "velmora/framework/app.h"
#include "velmora/platform/clipboard.h"
#include <velmora/base/texts.h>

namespace velmora::app {

namespace {

// A call that arrives before the set-up hook registered the state (not expected: the
// framework runs the hook before the page can call).
constexpr const char* kNotReady = texts::kNotReady.c_str();

}  // namespace

void Dispatcher::bind(framework::AppHandle& app) {
    framework::AppHandle* handle = &app;
    env_.state = [handle] { return handle->state<AppState>(); };
    env_.runtime = &app.runtime();
    auto clipboard = std::make_shared<ClipboardReaders>();
    // The file list is read from GTK directly, the image through the clipboard plug-in;
    // both on the UI thread.
    clipboard->files = [handle](std::function<void(std::vector<std::filesystem::path>)> done) {
        handle->post_ui([done = std::move(done)]() mutable { platform::request_clipboard_files(std::move(done)); });
    };
    clipboard->image = [handle](std::function<void(ErrorOr<platform::ClipboardImage>)> done) {
        handle->read_clipboard_image(std::move(done));
    };
    env_.clipboard = std::move(clipboard);
}

void Dispatcher::bind(DispatchEnv env) { env_ = std::move(env); }

bool Dispatcher::invoke_handler(framework::Invocation& invocation) {
    const CommandEntry* entry = find_command(invocation.command);
    if (!entry) return false;

    std::shared_ptr<AppState> state = env_.state ? env_.state() : nullptr;
    if (!state || !env_.runtime) {
        invocation.reply.reject(kNotReady);
        return true;
    }
    auto call = std::make_shared<Call>(std::move(invocation), std::move(state), env_.runtime, env_.clipboard);
    if (entry->runs == Runs::sync) {
        run_guarded(*call, entry->body);
        return true;
    }
    // A task decodes its arguments and runs its body on the runtime; the dispatcher
    // returns at once. The shared Call keeps the reply alive until the body answers.
    asio::post(env_.runtime->io(), [call, body = entry->body] { run_guarded(*call, body); });
    return true;
}

namespace {
Dispatcher& process_dispatcher() {
    static Dispatcher dispatcher;
    return dispatcher;
}
}  // namespace

void bind_dispatcher(framework::AppHandle& app) { process_dispatcher().bind(app); }

bool invoke_handler(framework::Invocation& call) { return process_dispatcher().invoke_handler(call); }

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

}  // namespace velmora::app
