#include "plugins/http_fetch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include <fcntl.h>
#include <unistd.h>

#include "velmora/base/fd.h"
#include "velmora/platform/web_endpoint.h"

namespace velmora::framework::plugins {
namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// One request's handle and the guard that holds it, and each redirect it follows, to the
// endpoint rule (https, or http to loopback).
struct Request {
    CurlPtr curl;
    std::unique_ptr<platform::EndpointGuard> guard;
};

Request make_request(const std::string& url) {
    global_init();
    Request request{CurlPtr(curl_easy_init()), nullptr};
    if (!request.curl) return request;
    CURL* c = request.curl.get();
    request.guard = std::make_unique<platform::EndpointGuard>(c);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled transfer (under 1 byte/s for 60 s) is given up rather than hanging forever.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Velmora-Updater");
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    return request;
}

Error transfer_error(const Request& request, CURLcode code, const char* detail) {
    if (const auto& refused = request.guard->refused(); !refused.empty())
        return Error{"The update server redirected to `" + refused +
                     "`, which does not use a secure protocol like `https`."};
    if (const auto& address = request.guard->refused_address(); !address.empty())
        return Error{"The update server could not be reached: plain `http` to this computer is never sent through `" +
                     address + "`."};
    std::string text = "The update server could not be reached: ";
    text += (detail && *detail) ? detail : curl_easy_strerror(code);
    return Error{text};
}

ErrorOr<void> check_status(CURL* c) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        return fail("The update server answered with HTTP status " + std::to_string(status) + ".");
    return {};
}

struct TextSink {
    std::string body;
    std::size_t max;
    bool too_big = false;
};

size_t write_text(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<TextSink*>(user);
    if (sink->body.size() + size * n > sink->max) {
        sink->too_big = true;
        return 0;
    }
    sink->body.append(data, size * n);
    return size * n;
}

struct FileSink {
    int fd = -1;
    CURL* curl = nullptr;
    const DownloadHooks* hooks = nullptr;
    std::uint64_t max = 0;
    std::uint64_t written = 0;
    bool started = false;
    bool too_big = false;
    int write_errno = 0;
};

size_t write_file(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<FileSink*>(user);
    if (!sink->started) {
        sink->started = true;
        curl_off_t length = -1;
        curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (sink->hooks->on_start)
            sink->hooks->on_start(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
    }
    size_t total = size * n;
    // The announced length may be missing, wrong or that of a compressed body; the bytes that
    // really arrive count.
    if (total > sink->max - sink->written) {
        sink->too_big = true;
        return 0;
    }
    sink->written += total;
    size_t done = 0;
    while (done < total) {
        ssize_t w = ::write(sink->fd, data + done, total - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            sink->write_errno = errno;
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    if (sink->hooks->on_chunk) sink->hooks->on_chunk(total);
    return total;
}

}  // namespace

ErrorOr<std::string> http_get_text(const std::string& url, std::size_t max_bytes) {
    if (!platform::endpoint_allowed(url))
        return fail("The configured updater endpoint must use a secure protocol like `https`.");
    Request request = make_request(url);
    CURL* curl = request.curl.get();
    if (!curl) return fail("The HTTP client could not be created.");
    TextSink sink{{}, max_bytes};
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_text);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(curl);
    if (sink.too_big) return fail("The update server's answer is too large.");
    if (rc != CURLE_OK) return std::unexpected(transfer_error(request, rc, detail));
    if (auto st = check_status(curl); !st) return std::unexpected(st.error());
    return std::move(sink.body);
}

ErrorOr<void> http_download(const std::string& url, const std::filesystem::path& target, const DownloadHooks& hooks,
                            std::uint64_t max_bytes, const std::string& too_large) {
    if (!platform::endpoint_allowed(url))
        return fail("The update's download address must use a secure protocol like `https`.");
    Request request = make_request(url);
    CURL* curl = request.curl.get();
    if (!curl) return fail("The HTTP client could not be created.");
    Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(std::string("The update could not be saved: ") + std::strerror(errno));
    FileSink sink{fd.get(), curl, &hooks, max_bytes};
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_file);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(curl);
    const int close_rc = fd.close();
    const int close_errno = errno;
    if (sink.too_big) return fail(too_large);
    if (sink.write_errno != 0)
        return fail(std::string("The update could not be saved: ") + std::strerror(sink.write_errno));
    if (rc != CURLE_OK) return std::unexpected(transfer_error(request, rc, detail));
    if (auto st = check_status(curl); !st) return std::unexpected(st.error());
    if (close_rc != 0) return fail(std::string("The update could not be saved: ") + std::strerror(close_errno));
    if (!sink.started && hooks.on_start) hooks.on_start(std::uint64_t{0});
    return {};
}

}  // namespace velmora::framework::plugins
