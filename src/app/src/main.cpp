// Start-up: assembles the application from the framework's plug-ins, the set-up hook and
// the command dispatcher, builds the application context on a thread with a large stack,
// and hands control to the event loop.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "velmora/app/dispatcher.h"
#include "velmora/app/setup.h"
#include "velmora/framework/app.h"
#include "velmora/framework/assets.h"
#include "velmora/framework/context.h"

namespace {

using velmora::framework::AppContext;

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;
constexpr int panic_exit_status = 101;

// A second copy was started: bring the window "main" back and give it the focus. The
// handed-over arguments and working folder are not used; failures are ignored.
void on_second_start(velmora::framework::AppHandle& app, std::vector<std::string> /*args*/, std::string /*cwd*/) {
    auto* window = app.window("main");
    if (!window) return;
    (void)window->unminimize();
    (void)window->set_focus();
}

// The set-up hook, after which the dispatcher finds the state it registered.
velmora::ErrorOr<void> setup(velmora::framework::AppHandle& app) {
    auto ready = velmora::app::setup_app(app);
    if (ready) velmora::app::bind_dispatcher(app);
    return ready;
}

struct ContextJob {
    std::optional<AppContext> context;
    bool failed = false;
};

void* build_context(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->context.emplace(velmora::framework::generate_context(velmora::framework::embedded_assets()));
    } catch (...) {
        job->failed = true;
    }
    return nullptr;
}

// generate_context on a thread of its own with an 8 MiB stack; start-up waits for it.
AppContext context_on_large_stack() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, context_stack_bytes) != 0 ||
        pthread_create(&thread, &attr, build_context, &job) != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::exit(panic_exit_status);
    }
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (job.failed || !job.context) {
        std::fputs("the generated application context failed during its creation\n", stderr);
        std::exit(panic_exit_status);
    }
    return std::move(*job.context);
}

}  // namespace

int main() {
    velmora::framework::AppBuilder builder;
    // Presence alone switches the guard off; the value, even an empty one, is not read.
    if (std::getenv("VELMORA_MULTI_INSTANCE") == nullptr) builder.single_instance(on_second_start);
    builder.dialog()
        .clipboard()
        .updater()
        .window_state(".window-state.json", velmora::framework::kWholeWindowState)
        .setup(setup)
        .invoke_handler(velmora::app::invoke_handler);

    auto app = std::move(builder).build(context_on_large_stack());
    if (!app) {
        std::fprintf(stderr, "Fenster konnte nicht starten: %s\n", app.error().message.c_str());
        return panic_exit_status;
    }
    return app->run();
}
