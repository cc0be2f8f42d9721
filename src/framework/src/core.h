#pragma once
// The framework core shared by both hosts: the application handle, the runtime, the set-up
// hook and the routing of every page call. Lives as long as App.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"
#include "velmora/framework/app.h"

namespace velmora::framework {

class Core final : public AppHandle {
public:
    Core(AppContext context, PluginSet plugins, SetupHook setup, InvokeHandler handler);
    ~Core() override;

    // AppHandle
    const AppContext& context() const override { return context_; }
    void post_ui(std::function<void()> fn) override;
    Runtime& runtime() override { return *runtime_; }
    Window* window(std::string_view label) override;
    void read_clipboard_image(std::function<void(ErrorOr<platform::ClipboardImage>)> done) override;

    const PluginSet& plugins() const { return plugins_; }
    void attach(Host* host) { host_ = host; }

    // Runs the UI loop on the calling thread until quit(). First thing in the loop it runs the
    // set-up hook (a failure writes "Failed to setup app: {}" to standard error and ends the
    // loop with status 1), then `started`. Returns the exit status.
    int run_loop(std::function<void()> started = {});

    // Routes one page call. UI thread. The call is answered exactly once: by the framework
    // (plugin:* operations, unknown names) or by the invoke handler.
    void dispatch(Invocation call, const CallOrigin& origin);

    // The injected bridge script.
    static std::string_view bridge_script();
    // The policy a page response carries: the context's policy with the host's own sources
    // added to connect-src and the script hashes added to script-src.
    std::string page_csp(const std::vector<std::string>& connect_sources) const;

    // Ends the application's event loop (from any thread); run() returns `status`.
    void quit(int status);
    int exit_status() const { return exit_status_.load(); }

    // Releases managed state and stops the runtime; called by App after the loop ended.
    void shut_down();

private:
    void framework_operation(Invocation& call, std::string_view name, const CallOrigin& origin);

    AppContext context_;
    PluginSet plugins_;
    SetupHook setup_;
    InvokeHandler handler_;
    std::unique_ptr<Runtime> runtime_;
    Host* host_ = nullptr;
    bool started_ = false;
    std::atomic<int> exit_status_{0};
    struct Loop;
    std::unique_ptr<Loop> loop_;
};

// Parses a channel reference "__channel__:N" (N a whole number below 2^32). Fails with the
// framework's description of a bad reference.
ErrorOr<std::uint32_t> parse_channel_reference(const nlohmann::json& reference);

// The text of one channel message as both hosts deliver it to the page,
// {"channel":N,"message":<message>}, with the message's keys in the order it was built with.
std::string channel_message_text(std::uint32_t channel, const nlohmann::ordered_json& message);

}  // namespace velmora::framework
