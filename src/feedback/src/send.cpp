// Sending one report: checks, body, signature and one POST with a 15-second limit on the
// whole exchange. Each call builds its own HTTP client; nothing is reused or retried.
#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "text.h"
#include "velmora/base/utf8.h"
#include "velmora/feedback/feedback.h"
#include "velmora/platform/web_endpoint.h"
#include <velmora/base/texts.h>

namespace velmora::feedback {

namespace detail {
std::string_view signing_key() { return VELMORA_FEEDBACK_KEY; }
}  // namespace detail

namespace {

constexpr const char* kEmpty = texts::kFeedbackEmpty.c_str();
constexpr const char* kTooLong = texts::kFeedbackTooLong.c_str();
constexpr const char* kNotSent = texts::kFeedbackNotSent.c_str();
constexpr const char* kRefused = texts::kFeedbackRefused.c_str();
constexpr const char* kBadAnswer = texts::kFeedbackBadAnswer.c_str();

constexpr std::size_t kMaxMessageBytes = 10000;
constexpr std::size_t kMaxContactChars = 200;
constexpr std::size_t kLogTailBytes = 2097152;
constexpr long kLimitMs = 15000;
// An answer is a small JSON object; anything far larger is not one.
constexpr std::size_t kMaxAnswerBytes = 1048576;

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Answer {
    std::string body;
    bool overflow = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    const size_t n = size * count;
    if (answer->body.size() + n > kMaxAnswerBytes) {
        answer->overflow = true;
        return 0;  // ends the transfer with a write error
    }
    answer->body.append(data, n);
    return n;
}

std::string unix_seconds_text() {
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return std::to_string(secs < 0 ? 0 : secs);
}

ErrorOr<std::string> post(const std::string& url, const std::string& body) {
    if (!platform::endpoint_allowed(url)) return fail(kNotSent);
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return fail(kNotSent);
    const std::string ts = unix_seconds_text();
    const std::string sig = report_signature(ts, body);
    curl_slist* raw_headers = nullptr;
    for (const std::string& h :
         {std::string("Content-Type: application/json"), std::string("User-Agent: Velmora/0.21.1"),
          "X-Velmora-Ts: " + ts, "X-Velmora-Sig: " + sig, std::string("Expect:")}) {
        auto* next = curl_slist_append(raw_headers, h.c_str());
        if (!next) {
            curl_slist_free_all(raw_headers);
            return fail(kNotSent);
        }
        raw_headers = next;
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);
    Answer answer;
    CURL* c = curl.get();
    // Redirects are not followed (an answer other than 200 is a refusal); the guard still
    // holds every connection to the endpoint rule and makes its sockets close-on-exec.
    platform::EndpointGuard guard(c);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kLimitMs);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        // The head arrived with 200 but the body could not be read (in time): a bad answer.
        if (status == 200) return fail(kBadAnswer);
        if (status > 0 && status < 400 && rc != CURLE_HTTP_RETURNED_ERROR) return fail(kRefused);
        return fail(kNotSent);
    }
    if (status >= 400) return fail(kNotSent);
    if (status != 200) return fail(kRefused);
    if (answer.overflow) return fail(kBadAnswer);
    auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return fail(kBadAnswer);
    auto id = parsed.find("id");
    if (id == parsed.end() || !id->is_string()) return fail(kBadAnswer);
    return id->get<std::string>();
}

}  // namespace

std::string feedback_url() {
    if (const char* env = std::getenv("VELMORA_FEEDBACK_URL"); env && utf8::valid(env)) return env;
    return std::string("https://") + VELMORA_FEEDBACK_HOST + "/velmora/feedback";
}

ErrorOr<std::string> send_feedback(log::EventLog& log, std::string_view message, std::string_view contact,
                                   bool include_logs) {
    const auto trimmed = utf8::trim_space(message);
    if (trimmed.empty()) return fail(kEmpty);
    if (trimmed.size() > kMaxMessageBytes) return fail(kTooLong);
    const std::string logs = include_logs ? log::log_tail(log, kLogTailBytes) : std::string();
    const std::string reporter = load_reporter_id(log);
    const auto contact_cut = detail::first_chars(utf8::trim_space(contact), kMaxContactChars);
    const std::string body = report_body(reporter, trimmed, contact_cut, include_logs, logs);
    return post(feedback_url(), body);
}

}  // namespace velmora::feedback
