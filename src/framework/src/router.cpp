// Routing of page calls: framework operations ("plugin:<module>|<operation>") are checked
// against the command authority and answered by the framework; every other name goes to the
// program's invoke handler, and a name it does not handle is rejected as not found.
#include <charconv>
#include <filesystem>

#include "core.h"

namespace velmora::framework {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kChannelPrefix = "__channel__:";

const nlohmann::json& arg(const Invocation& call, const char* key) {
    static const nlohmann::json none;
    const auto* json = std::get_if<nlohmann::json>(&call.payload);
    if (!json || !json->is_object()) return none;
    auto it = json->find(key);
    return it == json->end() ? none : *it;
}

// Operations the core answers itself. Returns false when the operation is not one of them.
bool core_operation(const AppContext& context, std::string_view module, std::string_view op, Invocation& call) {
    if (module == "app") {
        if (op == "version") return call.reply.resolve(context.version), true;
        if (op == "name") return call.reply.resolve(context.product_name), true;
        if (op == "identifier") return call.reply.resolve(context.identifier), true;
        if (op == "supports_multiple_windows") return call.reply.resolve(false), true;
        return false;
    }
    if (module == "path") {
        if (op == "resolve_directory") {
            const auto& dir = arg(call, "directory");
            if (dir != "home") {
                call.reply.reject("unsupported directory kind: " + dir.dump());
                return true;
            }
            auto home = AppHandle::home_dir();
            if (!home) call.reply.reject(home.error().message);
            else call.reply.resolve(home->string());
            return true;
        }
        if (op == "join") {
            const auto& paths = arg(call, "paths");
            if (!paths.is_array()) {
                call.reply.reject("path.join expects `paths`, a list of texts");
                return true;
            }
            std::filesystem::path joined;
            for (const auto& part : paths) {
                if (!part.is_string()) {
                    call.reply.reject("path.join expects `paths`, a list of texts");
                    return true;
                }
                joined /= part.get<std::string>();
            }
            call.reply.resolve(joined.lexically_normal().string());
            return true;
        }
        return false;
    }
    if (module == "event") {
        // Events are delivered to every listener of the page by the bridge itself; the backend
        // keeps no registrations, so these only acknowledge.
        if (op == "listen") return call.reply.resolve(arg(call, "id")), true;
        if (op == "unlisten") return call.reply.resolve(nullptr), true;
        return false;
    }
    return false;
}

bool host_module(std::string_view module) {
    return module == "window" || module == "dialog" || module == "clipboard" || module == "updater";
}

}  // namespace

ErrorOr<std::uint32_t> parse_channel_reference(const nlohmann::json& reference) {
    auto bad = [&] {
        return fail("expected a channel reference of the form \"__channel__:<id>\", found " + reference.dump());
    };
    if (!reference.is_string()) return bad();
    const auto& text = reference.get_ref<const std::string&>();
    if (!text.starts_with(kChannelPrefix)) return bad();
    std::string_view digits = std::string_view(text).substr(kChannelPrefix.size());
    if (digits.empty() || digits.size() > 10) return bad();
    std::uint32_t id = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return bad();
    return id;
}

std::string channel_message_text(std::uint32_t channel, const nlohmann::ordered_json& message) {
    // Written around the message rather than through a frame object: that would copy the
    // message, and a map-ordered frame would sort its keys.
    return "{\"channel\":" + std::to_string(channel) +
           ",\"message\":" + message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "}";
}

void Core::dispatch(Invocation call, const CallOrigin& origin) {
    std::string_view name = call.command;
    if (name.starts_with(kPluginPrefix)) {
        framework_operation(call, name.substr(kPluginPrefix.size()), origin);
        return;
    }
    bool handled = false;
    if (handler_) {
        try {
            handled = handler_(call);
        } catch (const std::exception& e) {
            // The handler owns its failures; one that escapes still answers the call.
            if (!call.reply.answered()) call.reply.reject(std::string("internal error: ") + e.what());
            return;
        } catch (...) {
            if (!call.reply.answered()) call.reply.reject("internal error");
            return;
        }
    }
    if (!handled && !call.reply.answered()) call.reply.reject("Command " + call.command + " not found");
}

void Core::framework_operation(Invocation& call, std::string_view name, const CallOrigin& origin) {
    auto bar = name.find('|');
    std::string_view module = bar == std::string_view::npos ? name : name.substr(0, bar);
    std::string_view op = bar == std::string_view::npos ? std::string_view{} : name.substr(bar + 1);
    if (bar == std::string_view::npos || !context_.authority.allows(name, origin.window_label, origin.own_page)) {
        call.reply.reject(std::string(module) + "." + std::string(op) + " not allowed on window \"" +
                          origin.window_label + "\"");
        return;
    }
    if (core_operation(context_, module, op, call)) return;
    if (host_module(module) && host_) {
        FrameworkCall fc{std::string(module), std::string(op), nlohmann::json::object(), origin};
        if (auto* json = std::get_if<nlohmann::json>(&call.payload)) fc.args = std::move(*json);
        host_->framework_call(std::move(fc), std::move(call.reply));
        return;
    }
    call.reply.reject(std::string(module) + "." + std::string(op) + " is not available in this build");
}

}  // namespace velmora::framework
