// The two custom schemes of the window host: velmora://localhost/<path> serves the embedded
// page files with the page's content-security policy; velmora-ipc://localhost/<command>
// takes command calls (POST, JSON or raw body) and answers each exactly once with 200 and
// the JSON result or 400 and the JSON error, readable by our page's origin only.
#include <cstring>
#include <string>

#include <libsoup/soup.h>

#include "call_body.h"
#include "schemes.h"
#include "window/window_host.h"

namespace velmora::framework {
namespace {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};

// Finishes the request, so it must run exactly once per request. The body moves into a heap string
// that the GBytes object owns; its free callback deletes the string once the last reader of the
// stream lets go.
void respond(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
             const char* content_type, const std::vector<std::pair<std::string, std::string>>& headers) {
    // Taken before the move below, which leaves body without its contents.
    gsize size = body.size();
    auto* copy = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        copy->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    // The preflight reply has no body and passes null here.
    if (content_type) webkit_uri_scheme_response_set_content_type(response, content_type);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, h);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Yields an empty string for a null path and for one with a malformed escape, since GLib returns
// null for the latter.
std::string unescape(const char* text) {
    if (!text) return {};
    gchar* raw = g_uri_unescape_string(text, nullptr);
    if (!raw) return {};
    std::string out(raw);
    g_free(raw);
    return out;
}

// --- page files -------------------------------------------------------------------------

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto& host = *static_cast<WindowHost*>(data);
    std::string path = unescape(webkit_uri_scheme_request_get_path(request));
    // A root request gets the first configured window's page: with the url "index.html", "/"
    // becomes "/index.html". The window list must not be empty.
    if (path.empty() || path == "/") path = "/" + host.core().context().windows.front().url;
    const AssetTable* assets = host.core().context().assets;
    const Asset* asset = assets ? assets->find(path) : nullptr;
    // A missing asset table, an unknown path and a failed decompression all end in the same 404.
    std::optional<std::string> content = asset ? decompress(*asset) : std::nullopt;
    if (!content) {
        respond(request, 404, "Not Found", "", "text/plain", {});
        return;
    }
    // Content exists only if the asset was found, so the pointer is not null here.
    std::string mime(asset->mime);
    respond(request, 200, "OK", std::move(*content), mime.c_str(),
            {{"Content-Security-Policy",
              host.core().page_csp({std::string(kCommandBase.substr(0, kCommandBase.size() - 1))})},
             {"Cache-Control", "no-store"}});
}

// --- command calls ----------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> cors_headers() {
    // The page and the commands live under different schemes, so each call is cross-origin. Error
    // replies need these headers too, otherwise the page could not read the JSON error.
    return {{"Access-Control-Allow-Origin", std::string(kPageOrigin)},
            {"Access-Control-Allow-Methods", "POST, OPTIONS"},
            {"Access-Control-Allow-Headers", "*"},
            {"Vary", "Origin"},
            {"Cache-Control", "no-store"}};
}

std::map<std::string, std::string> request_headers(WebKitURISchemeRequest* request) {
    std::map<std::string, std::string> out;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    if (!headers) return out;
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer user) {
            std::string key(name);
            // Lower-case keys let serve_command look up "origin" and "content-type" however the
            // sender spelled them. If a name repeats, the last value stays.
            for (auto& c : key) c = static_cast<char>(g_ascii_tolower(c));
            (*static_cast<std::map<std::string, std::string>*>(user))[key] = value;
        },
        &out);
    return out;
}

std::string read_body(WebKitURISchemeRequest* request) {
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);  // transfer full
    if (!stream) return body;
    char buf[65536];
    while (true) {
        // The read blocks until data arrives. Zero means the end and a negative value an error;
        // both leave the loop with the bytes gathered so far.
        gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        body.append(buf, static_cast<std::size_t>(n));
    }
    g_object_unref(stream);
    return body;
}

// Answers preflights, wrong methods and malformed JSON directly. Any other call becomes an
// Invocation that carries its own way to reply, so the handler can return before the command has
// finished.
void serve_command(WebKitURISchemeRequest* request, gpointer data) {
    auto& host = *static_cast<WindowHost*>(data);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && std::strcmp(method, "OPTIONS") == 0) {  // CORS preflight
        respond(request, 204, "No Content", "", nullptr, cors_headers());
        return;
    }
    if (!method || std::strcmp(method, "POST") != 0) {
        respond(request, 405, "Method Not Allowed", "", "text/plain", cors_headers());
        return;
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    auto headers = request_headers(request);
    auto origin = headers.find("origin");
    // A missing Origin header is accepted, a different one is not. The result does not stop the
    // call here; it travels to dispatch as part of the call's origin.
    bool own_page = host.is_own_page(view) && (origin == headers.end() || origin->second == kPageOrigin);

    std::string command = unescape(webkit_uri_scheme_request_get_path(request));
    // The path "/save" names the command "save".
    if (command.starts_with('/')) command.erase(0, 1);

    Invocation call;
    call.command = command;
    std::string body = read_body(request);
    auto type = headers.find("content-type");
    // A call without a content type is treated as JSON, and the prefix test also accepts
    // "application/json; charset=utf-8".
    bool json = type == headers.end() || type->second.starts_with("application/json");
    if (json) {
        auto parsed = parse_call_body(body);
        if (!parsed) {
            // Nothing has been dispatched and no extra reference taken yet, so this reply
            // completes the call.
            respond(request, 400, "Bad Request", nlohmann::json("invalid JSON arguments").dump(), "application/json",
                    cors_headers());
            return;
        }
        call.payload = std::move(*parsed);
    } else {
        RawBody raw;
        raw.bytes.resize(body.size());
        std::memcpy(raw.bytes.data(), body.data(), body.size());
        // A raw body leaves no room for named arguments, so the request headers travel with the
        // bytes.
        raw.headers = headers;
        call.payload = std::move(raw);
    }

    // The reply may come from any thread; the request is finished on the UI thread.
    g_object_ref(request);
    Core* core = &host.core();
    // The extra reference taken above keeps the request alive after this handler returns. The
    // posted task drops it after responding, so answer must be called once: a second call would
    // finish and release the request again.
    auto answer = [core, request](bool ok, std::string text) {
        core->post_ui([request, ok, text = std::move(text)]() mutable {
            respond(request, ok ? 200 : 400, ok ? "OK" : "Bad Request", std::move(text), "application/json",
                    cors_headers());
            g_object_unref(request);
        });
    };
    // The first callback serialises a JSON value for success or failure; the second takes text
    // that is already JSON and reports success.
    call.reply = Reply(
        [answer](bool ok, nlohmann::ordered_json value) {
            answer(ok, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        },
        [answer](std::string text) { answer(true, std::move(text)); });
    // A command may still hold this resolver when the window is gone. The weak pointer then gives
    // it an error instead of a dangling pump.
    std::weak_ptr<PagePump> pump = host.pump().weak_from_this();
    call.channel = [pump](const nlohmann::json& reference) -> ErrorOr<ChannelPtr> {
        auto id = parse_channel_reference(reference);
        if (!id) return std::unexpected(id.error());
        auto p = pump.lock();
        if (!p) return fail("the page has gone away");
        return p->channel(*id);
    };
    CallOrigin origin_info{host.label(), own_page};
    host.core().dispatch(std::move(call), origin_info);
}

}  // namespace

// Both handlers get the host as a raw pointer, so it must outlive the context's use of them. Call
// this before the first page loads, as that page is itself served through one of these schemes.
void register_schemes(WebKitWebContext* context, WindowHost& host) {
    std::string page(kPageScheme), command(kCommandScheme);
    webkit_web_context_register_uri_scheme(context, page.c_str(), serve_page, &host, nullptr);
    webkit_web_context_register_uri_scheme(context, command.c_str(), serve_command, &host, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, page.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, command.c_str());
    // Only the command scheme is the target of cross-origin fetches, so only it needs CORS
    // enabled.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, command.c_str());
}

}  // namespace velmora::framework
