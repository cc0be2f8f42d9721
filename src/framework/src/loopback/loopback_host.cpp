// The loopback host: no window; the page and the commands are served over HTTP on 127.0.0.1
// for tests and for driving the program from outside. The UI thread runs a GLib main loop
// without a display.
#include <glib-unix.h>
#include <glib.h>

#include <chrono>
#include <csignal>
#include <cstdio>

#include "../core.h"
#include "server.h"

namespace velmora::framework {

namespace {

gboolean on_signal(gpointer data) {
    static_cast<Core*>(data)->quit(0);
    return G_SOURCE_CONTINUE;
}

class LoopbackHost final : public Host {
public:
    LoopbackHost(Core& core, std::uint16_t port) : core_(core), port_(port) {}

    int run() override {
        auto server = loopback::Server::bind(core_, core_.runtime().io(), port_);
        if (!server) {
            std::fprintf(stderr, "VELMORA_SERVE: %s\n", server.error().message.c_str());
            return 1;
        }
        server_ = *server;
        guint term = g_unix_signal_add(SIGTERM, on_signal, &core_);
        guint intr = g_unix_signal_add(SIGINT, on_signal, &core_);
        int status = core_.run_loop([this] {
            server_->start();
            // The one line a driver waits for; the address is valid from now on.
            std::printf("VELMORA_SERVE %s\n", server_->url().c_str());
            std::fflush(stdout);
        });
        g_source_remove(term);
        g_source_remove(intr);
        // Calls still waiting are answered before the runtime goes; their answers get a
        // moment to be written.
        server_->shut_down(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
        return status;
    }

private:
    Core& core_;
    std::uint16_t port_;
    std::shared_ptr<loopback::Server> server_;
};

}  // namespace

std::unique_ptr<Host> make_loopback_host(Core& core, std::uint16_t port) {
    return std::make_unique<LoopbackHost>(core, port);
}

}  // namespace velmora::framework
