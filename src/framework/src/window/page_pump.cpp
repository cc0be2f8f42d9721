/*
 * Queues frames under one mutex and turns them into JavaScript calls on the main loop. A push
 * appends its frame and makes sure one idle callback is pending; the callback drains the queue
 * into scripts that call the page's receiver. The generation counter is compared when a frame is
 * pushed and again when it is flushed, because the page may change in between.
 */
#include "window/page_pump.h"

#include <cstring>

#include <glib.h>
#include <webkit2/webkit2.h>

#include "core.h"

namespace velmora::framework {
namespace {

// One evaluation carries at most this much script, so that a burst of shell output
// becomes several bounded evaluations rather than one huge one.
constexpr std::size_t kMaxScript = 2 << 20;

class PageChannel final : public Channel {
public:
    PageChannel(std::weak_ptr<PagePump> pump, std::uint32_t id, std::uint64_t generation)
        : pump_(std::move(pump)), id_(id), generation_(generation) {}

    void send(const nlohmann::ordered_json& message) override {
        // The weak pointer lets a channel outlive the pump; a message sent after that is silently
        // dropped.
        if (auto pump = pump_.lock()) pump->push_text(generation_, channel_message_text(id_, message));
    }
    void send_bytes(std::span<const std::byte> bytes) override {
        if (auto pump = pump_.lock()) pump->push_binary(generation_, id_, bytes);
    }

private:
    std::weak_ptr<PagePump> pump_;
    std::uint32_t id_;
    std::uint64_t generation_;
};

// A JSON string literal is a valid script string literal.
void append_call(std::string& script, const char* fn, const std::string& argument) {
    script += "I.";
    script += fn;
    script += '(';
    // The replace handler turns invalid UTF-8 into the replacement character; the default handler
    // would throw instead.
    script += nlohmann::json(argument).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    script += ");";
}

}  // namespace

PagePump::PagePump(WebKitWebView* view) : view_(view) {}

void PagePump::new_page() {
    std::lock_guard lock(mutex_);
    // Frames already queued stay in place; flush sees their old number and skips them.
    ++generation_;
}

void PagePump::detach() {
    std::lock_guard lock(mutex_);
    view_ = nullptr;
    queue_.clear();
}

std::uint64_t PagePump::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void PagePump::push_text(std::uint64_t generation, std::string frame) {
    std::lock_guard lock(mutex_);
    if (!view_ || generation != generation_) return;
    queue_.push_back({generation, false, std::move(frame)});
    schedule();
}

void PagePump::push_binary(std::uint64_t generation, std::uint32_t channel, std::span<const std::byte> bytes) {
    std::string raw(4 + bytes.size(), '\0');
    // The channel number goes in front, low byte first: channel 258 becomes the bytes 2, 1, 0, 0.
    for (int i = 0; i < 4; ++i) raw[i] = static_cast<char>((channel >> (8 * i)) & 0xff);
    if (!bytes.empty()) std::memcpy(raw.data() + 4, bytes.data(), bytes.size());
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(raw.data()), raw.size());
    std::string encoded(b64);
    g_free(b64);
    // The lock is taken only after encoding, so a large payload does not hold up other senders.
    std::lock_guard lock(mutex_);
    if (!view_ || generation != generation_) return;
    queue_.push_back({generation, true, std::move(encoded)});
    schedule();
}

void PagePump::push_event(const std::string& name, const nlohmann::json& payload) {
    nlohmann::json frame = {{"event", name}, {"payload", payload}};
    // generation() releases the mutex before push_text takes it again, as it is not recursive. A
    // page change between the two drops the event.
    push_text(generation(), frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

ChannelPtr PagePump::channel(std::uint32_t id) {
    return std::make_shared<PageChannel>(weak_from_this(), id, generation());
}

// Called with mutex_ held.
void PagePump::schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    // The idle source owns this heap copy and its destroy callback deletes it, even if the source
    // is removed without running.
    auto* self = new std::weak_ptr<PagePump>(weak_from_this());
    // An idle source is always deferred (never run inside this call, where the lock is held).
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            if (auto pump = static_cast<std::weak_ptr<PagePump>*>(data)->lock()) pump->flush();
            return G_SOURCE_REMOVE;
        },
        self, [](gpointer data) { delete static_cast<std::weak_ptr<PagePump>*>(data); });
}

void PagePump::flush() {
    while (true) {
        std::string script;
        WebKitWebView* view = nullptr;
        {
            std::lock_guard lock(mutex_);
            view = view_;
            if (!view || queue_.empty()) {
                // Cleared under the same lock that found the queue empty, so a frame pushed right
                // afterwards schedules a new callback and cannot get stuck.
                scheduled_ = false;
                queue_.clear();
                return;
            }
            script = "(function(I){if(!I)return;";
            // The size is tested before each append, so a single frame above 2 MiB still goes out
            // whole.
            while (!queue_.empty() && script.size() < kMaxScript) {
                Frame& f = queue_.front();
                if (f.generation == generation_) append_call(script, f.binary ? "binary" : "text", f.data);
                queue_.pop_front();
            }
            script += "})(window.__VELMORA_IPC__);";
        }
        // Evaluations run in the page in the order they are started.
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

}  // namespace velmora::framework
