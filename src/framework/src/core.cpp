/*
 * Runs the application's UI loop and brings work onto its thread. A posted callback is boxed on
 * the heap and queued on GLib's default main context, and the thread inside run_loop takes it from
 * there; the set-up hook travels the same way. quit() stores a status and stops the loop, after
 * which run_loop returns that status. The page policy is built separately, from the context alone
 * and the sources a host passes in.
 */
#include "core.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace velmora::framework {

// The null context means the default one, which post_ui also attaches to; with another context the
// posted callbacks would not run in this loop.
struct Core::Loop {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    ~Loop() { g_main_loop_unref(loop); }
};

namespace {

unsigned io_threads() {
    // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 2,
    // leaves 4 as 4 and cuts 32 to 8.
    unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n, 2u, 8u);
}

unsigned blocking_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n, 4u, 16u);
}

gboolean run_posted(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    try {
        (*fn)();
    } catch (...) {
        // A posted callback must not unwind into GLib; its owner reports its own failures.
    }
    // Removing the source makes GLib call free_posted, so the boxed function runs once and is
    // deleted once, even after a throw.
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

Core::Core(AppContext context, PluginSet plugins, SetupHook setup, InvokeHandler handler)
    : context_(std::move(context)),
      plugins_(std::move(plugins)),
      setup_(std::move(setup)),
      handler_(std::move(handler)),
      runtime_(std::make_unique<Runtime>(io_threads(), blocking_threads())),
      loop_(std::make_unique<Loop>()) {}

Core::~Core() { shut_down(); }

void Core::post_ui(std::function<void()> fn) {
    // Always queued, also on the UI thread itself (g_main_context_invoke would run it at once).
    auto* boxed = new std::function<void()>(std::move(fn));
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority, where a steady stream of default-priority events
    // could hold them back.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, boxed, free_posted);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

Window* Core::window(std::string_view label) { return host_ ? host_->window(label) : nullptr; }

void Core::read_clipboard_image(std::function<void(ErrorOr<platform::ClipboardImage>)> done) {
    // This failure reaches `done` on the caller's thread before the call returns; otherwise the
    // answer comes later.
    if (!plugins_.has(PluginSet::Kind::clipboard)) return done(fail("the clipboard plug-in is not registered"));
    // GTK's clipboard belongs to the UI thread; the answer arrives there as well.
    post_ui([done = std::move(done)]() mutable { platform::request_clipboard_image(std::move(done)); });
}

int Core::run_loop(std::function<void()> started) {
    // Posted rather than called here because g_main_loop_run marks the loop as running when it
    // starts: a quit(1) issued before that would be lost.
    post_ui([this, started = std::move(started)] {
        if (!started_) {
            started_ = true;
            if (setup_) {
                ErrorOr<void> result = [&]() -> ErrorOr<void> {
                    try {
                        return setup_(*this);
                    } catch (const std::exception& e) {
                        return fail(e.what());
                    }
                }();
                if (!result) {
                    std::fprintf(stderr, "Failed to setup app: %s\n", result.error().message.c_str());
                    std::fflush(stderr);
                    quit(1);
                    return;
                }
            }
        }
        if (started) started();
    });
    g_main_loop_run(loop_->loop);
    return exit_status_.load();
}

void Core::quit(int status) {
    // Must precede the stop, since run_loop reads the status as soon as the loop returns.
    exit_status_.store(status);
    g_main_loop_quit(loop_->loop);
}

void Core::shut_down() {
    // State goes first, while the runtime has not yet been stopped. The destructor repeats both
    // steps after an earlier explicit call.
    release_state();
    if (runtime_) runtime_->shutdown();
}

std::string Core::page_csp(const std::vector<std::string>& connect_sources) const {
    // The policy is a list of "directive sources..." separated by ";". Sources are appended to
    // connect-src and script-src (created when absent); exempt directives are never touched.
    std::vector<std::string> parts;
    std::string csp = context_.security.csp;
    std::size_t start = 0;
    while (start <= csp.size()) {
        std::size_t end = csp.find(';', start);
        if (end == std::string::npos) end = csp.size();
        std::string part = csp.substr(start, end - start);
        auto first = part.find_first_not_of(' ');
        auto last = part.find_last_not_of(' ');
        // Blank pieces are dropped: "a x; ;b y" yields "a x" and "b y".
        if (first != std::string::npos) parts.push_back(part.substr(first, last - first + 1));
        start = end + 1;
    }
    auto exempt = [&](std::string_view directive) {
        const auto& list = context_.security.csp_exempt;
        return std::find(list.begin(), list.end(), directive) != list.end();
    };
    auto add = [&](std::string_view directive, const std::vector<std::string>& sources, std::string_view base) {
        if (sources.empty() || exempt(directive)) return;
        auto it = std::find_if(parts.begin(), parts.end(), [&](const std::string& p) {
            // The added space keeps longer names apart, so "script-src-elem x" is not taken for
            // "script-src".
            return p == directive || p.starts_with(std::string(directive) + " ");
        });
        if (it == parts.end()) {
            parts.push_back(std::string(directive) + " " + std::string(base));
            // push_back may have moved the elements, so the iterator is taken afresh. With policy
            // "img-src *" and source "x:", the new entry ends as "connect-src 'self' x:".
            it = parts.end() - 1;
        }
        for (const auto& source : sources) {
            if (it->find(" " + source) == std::string::npos) *it += " " + source;
        }
    };
    add("connect-src", connect_sources, "'self'");
    std::vector<std::string> hashes;
    if (context_.assets) {
        for (auto h : context_.assets->script_hashes) hashes.emplace_back(h);
    }
    add("script-src", hashes, "'self'");
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += "; ";
        out += p;
    }
    return out;
}

void Host::framework_call(FrameworkCall call, Reply reply) {
    reply.reject(call.module + "." + call.operation + " is not available: this host has no window");
}

}  // namespace velmora::framework

namespace velmora::framework {

extern const char bridge_js[];
extern const std::size_t bridge_js_size;

std::string_view Core::bridge_script() { return std::string_view(bridge_js, bridge_js_size); }

}  // namespace velmora::framework
