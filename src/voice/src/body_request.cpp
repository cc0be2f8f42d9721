#include "body_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "velmora/platform/web_endpoint.h"

namespace velmora::voice::detail {

namespace {

constexpr std::size_t kChunkBytes = 65536;

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

struct BodyRequest::State {
    std::shared_ptr<ChunkChannel> channel;
    std::mutex mutex;
    std::condition_variable cv;
    bool head_known = false;
    Head head;
    CURL* curl = nullptr;
    std::unique_ptr<platform::EndpointGuard> guard;

    void publish(Head h) {
        std::lock_guard lock(mutex);
        if (head_known) return;
        head = h;
        head_known = true;
        cv.notify_all();
    }
    bool head_published() {
        std::lock_guard lock(mutex);
        return head_known;
    }
    long status() const {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
};

namespace {

// The end of a head: a final 2xx answer is known here, before any body byte. Redirects
// (which the client follows) and error answers (which end the request) are settled when
// the request ends.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<BodyRequest::State*>(user);
    const size_t n = size * count;
    if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n')) {
        const long code = state->status();
        if (code >= 200 && code < 300) state->publish({Head::Kind::ok, code});
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<BodyRequest::State*>(user);
    const size_t n = size * count;
    state->publish({Head::Kind::ok, state->status()});
    for (size_t at = 0; at < n; at += kChunkBytes) {
        const size_t len = std::min(kChunkBytes, n - at);
        ChunkMessage message;
        message.bytes.assign(data + at, data + at + len);
        if (!state->channel->send(std::move(message))) return 0;  // the loop has stopped: abort
    }
    return n;
}

// Ends a request that waits on a silent peer once nobody receives its body any more.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* state = static_cast<BodyRequest::State*>(user);
    return state->channel->receiver_gone() ? 1 : 0;
}

void run(std::shared_ptr<BodyRequest::State> state, std::unique_ptr<CURL, CurlDeleter> curl,
         std::unique_ptr<curl_slist, SlistDeleter> headers) {
    const CURLcode rc = curl_easy_perform(curl.get());
    const long code = state->status();
    if (rc == CURLE_OK) {
        state->publish({Head::Kind::ok, code});
        state->channel->send(ChunkMessage{});  // end of body
    } else if (rc == CURLE_HTTP_RETURNED_ERROR) {
        state->publish({Head::Kind::error_status, code});
    } else if (!state->guard->refused().empty()) {
        state->publish({Head::Kind::refused, code, state->guard->refused()});
    } else if (!state->head_published()) {
        state->publish({Head::Kind::unreachable, code});
    } else {
        ChunkMessage failure;
        failure.failed = true;
        state->channel->send(std::move(failure));
    }
    state->channel->close_sender();
    state->curl = nullptr;
    // The handle (and with it the connection) and the header list go here.
    curl.reset();
    headers.reset();
}

}  // namespace

std::shared_ptr<BodyRequest> BodyRequest::start(const std::string& url, std::vector<std::string> header_lines,
                                                std::chrono::milliseconds connect,
                                                std::shared_ptr<ChunkChannel> channel) {
    auto request = std::make_shared<BodyRequest>();
    auto state = std::make_shared<State>();
    state->channel = std::move(channel);
    request->state_ = state;

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    if (!curl) {
        state->publish({Head::Kind::unreachable, 0});
        state->channel->close_sender();
        return request;
    }
    for (const auto& line : header_lines) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) {
            state->publish({Head::Kind::unreachable, 0});
            state->channel->close_sender();
            return request;
        }
        headers.release();
        headers.reset(next);
    }
    CURL* c = curl.get();
    state->curl = c;
    // The first address and every redirect target: https, or http to loopback only.
    state->guard = std::make_unique<platform::EndpointGuard>(c);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kChunkBytes));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, state.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, state.get());
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, state.get());
    std::thread(run, state, std::move(curl), std::move(headers)).detach();
    return request;
}

Head BodyRequest::wait_head(std::chrono::milliseconds wait) {
    std::unique_lock lock(state_->mutex);
    if (!state_->cv.wait_for(lock, wait, [&] { return state_->head_known; })) return {Head::Kind::timeout, 0};
    return state_->head;
}

}  // namespace velmora::voice::detail
