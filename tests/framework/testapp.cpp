// A small program over the framework for the framework's own tests: the real builder, context
// and hosts with an invoke handler of test commands in place of the program's dispatcher.
//   echo {...}                   answers its arguments
//   fail {message}               rejects with the message
//   drop                         handled, but the reply is dropped without an answer
//   throws                       the handler throws
//   stream {n, binary, onData}   a task sends n messages (text {"i":k} or 4 bytes k LE) on the
//                                channel, then answers n
//   channel_check {ch}           answers true, or rejects with the bad-reference text
//   raw                          answers {size, model, lang, first} of a raw body
//   state                        answers the value the set-up hook registered
//   delay {ms, id}               a task answers id after ms milliseconds
//   block {ms, id}               a job on the blocking pool sleeps ms milliseconds (it does not
//                                look at the stop request), then answers id
#include <chrono>
#include <cstdio>
#include <thread>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "velmora/framework/app.h"

using namespace velmora;
using namespace velmora::framework;

namespace {

struct TestState {
    std::string value = "registered";
};

AppHandle* g_app = nullptr;

void run_task(std::function<void()> fn) { asio::post(g_app->runtime().io(), std::move(fn)); }

bool handle(Invocation& call) {
    const nlohmann::json empty = nlohmann::json::object();
    const auto* json = std::get_if<nlohmann::json>(&call.payload);
    const nlohmann::json& args = json ? *json : empty;
    const std::string& cmd = call.command;
    if (cmd == "echo") return call.reply.resolve(args), true;
    if (cmd == "fail") return call.reply.reject(args.value("message", "failed")), true;
    if (cmd == "drop") {
        Reply dropped = std::move(call.reply);
        return true;
    }
    if (cmd == "throws") throw std::runtime_error("boom");
    if (cmd == "channel_check") {
        auto channel = call.channel(args.contains("ch") ? args["ch"] : nlohmann::json());
        if (!channel) call.reply.reject(channel.error().message);
        else call.reply.resolve(true);
        return true;
    }
    if (cmd == "stream") {
        auto channel = call.channel(args.contains("onData") ? args["onData"] : nlohmann::json());
        if (!channel) return call.reply.reject(channel.error().message), true;
        auto n = args.value("n", 0u);
        bool binary = args.value("binary", false);
        auto reply = std::make_shared<Reply>(std::move(call.reply));
        run_task([n, binary, channel = *channel, reply] {
            for (std::uint32_t k = 0; k < n; ++k) {
                if (binary) {
                    std::byte bytes[4];
                    for (int b = 0; b < 4; ++b) bytes[b] = std::byte((k >> (8 * b)) & 0xFF);
                    channel->send_bytes(bytes);
                } else {
                    channel->send(nlohmann::json{{"i", k}});
                }
            }
            reply->resolve(n);
        });
        return true;
    }
    if (cmd == "raw") {
        const auto* raw = std::get_if<RawBody>(&call.payload);
        if (!raw) return call.reply.reject("Die Aufnahme kam nicht an."), true;
        auto header = [&](const char* name) {
            auto it = raw->headers.find(name);
            return it == raw->headers.end() ? std::string() : it->second;
        };
        call.reply.resolve({{"size", raw->bytes.size()},
                            {"model", header("model")},
                            {"lang", header("lang")},
                            {"first", raw->bytes.empty() ? -1 : int(raw->bytes[0])}});
        return true;
    }
    if (cmd == "state") {
        auto state = g_app->state<TestState>();
        call.reply.resolve(state ? nlohmann::json(state->value) : nlohmann::json(nullptr));
        return true;
    }
    if (cmd == "delay") {
        auto reply = std::make_shared<Reply>(std::move(call.reply));
        auto timer = std::make_shared<asio::steady_timer>(g_app->runtime().io());
        timer->expires_after(std::chrono::milliseconds(args.value("ms", 0)));
        auto id = args.value("id", nlohmann::json());
        timer->async_wait([timer, reply, id](const asio::error_code&) { reply->resolve(id); });
        return true;
    }
    if (cmd == "block") {
        auto reply = std::make_shared<Reply>(std::move(call.reply));
        auto ms = std::chrono::milliseconds(args.value("ms", 0));
        auto id = args.value("id", nlohmann::json());
        asio::post(g_app->runtime().blocking(), [reply, ms, id] {
            std::this_thread::sleep_for(ms);
            reply->resolve(id);
        });
        return true;
    }
    return false;
}

}  // namespace

int main() {
    AppBuilder builder;
    builder.dialog().clipboard().updater().window_state(".window-state.json", velmora::framework::kWholeWindowState);
    builder.setup([](AppHandle& app) -> ErrorOr<void> {
        g_app = &app;
        if (std::getenv("TESTAPP_FAIL_SETUP")) return fail("set-up refused");
        app.manage(std::make_shared<TestState>());
        return {};
    });
    builder.invoke_handler(handle);
    auto app = std::move(builder).build(generate_context(embedded_assets()));
    if (!app) {
        std::fprintf(stderr, "Fenster konnte nicht starten: %s\n", app.error().message.c_str());
        return 1;
    }
    return app->run();
}
