/*
 * Turns what a channel sends into WebSocket frames and delivers them to every live socket of one
 * page, or holds them until a socket arrives. A channel keeps only a page id, a number and a weak
 * link to the hub, so each send looks the page up again. One mutex guards the page table, and
 * sinks are pushed to while it is held.
 */
#include "page_hub.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "../core.h"
#include "websocket.h"

namespace velmora::framework::loopback {

namespace {

// Sends become silent no-ops once the hub is gone, because a channel does not keep it alive.
class PageChannel final : public Channel {
public:
    PageChannel(std::weak_ptr<PageHub> hub, std::string page, std::uint32_t id)
        : hub_(std::move(hub)), page_(std::move(page)), id_(id) {}

    void send(const nlohmann::ordered_json& message) override {
        auto hub = hub_.lock();
        if (!hub) return;
        hub->send(page_, encode_frame(Opcode::text, channel_message_text(id_, message)));
    }

    void send_bytes(std::span<const std::byte> bytes) override {
        auto hub = hub_.lock();
        if (!hub) return;
        std::string payload(4 + bytes.size(), '\0');
        // The id goes first, lowest byte first, whatever the host's byte order: id 258 becomes 02
        // 01 00 00.
        for (int i = 0; i < 4; ++i) payload[i] = static_cast<char>((id_ >> (8 * i)) & 0xFF);
        if (!bytes.empty()) std::memcpy(payload.data() + 4, bytes.data(), bytes.size());
        hub->send(page_, encode_frame(Opcode::binary, payload));
    }

private:
    std::weak_ptr<PageHub> hub_;
    std::string page_;
    std::uint32_t id_;
};

}  // namespace

std::string page_id(const std::string* text) {
    if (!text || text->empty() || text->size() > 64) return {};
    for (char c : *text) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
        if (!ok) return {};
    }
    return *text;
}

// The hub must be owned by a shared_ptr; otherwise weak_from_this() is empty and the channel drops
// everything.
ChannelPtr PageHub::channel(const std::string& page, std::uint32_t id) {
    return std::make_shared<PageChannel>(weak_from_this(), page, id);
}

// The caller must hold mutex_, and may use the returned reference only while holding it, since a
// later call can erase the entry.
PageHub::Page& PageHub::page_locked(const std::string& page) {
    auto it = pages_.find(page);
    if (it != pages_.end()) return it->second;
    if (pages_.size() >= kMaxPages) {
        // Forget a page that has no socket; its waiting messages go with it.
        for (auto old = pages_.begin(); old != pages_.end(); ++old) {
            bool live = false;
            for (auto& w : old->second.sinks) live = live || !w.expired();
            if (!live) {
                // Erasing invalidates the iterator, so the loop must stop here.
                pages_.erase(old);
                break;
            }
        }
    }
    return pages_[page];
}

void PageHub::attach(const std::string& page, const std::shared_ptr<FrameSink>& sink) {
    std::lock_guard lock(mutex_);
    Page& p = page_locked(page);
    // Waiting messages go out first, in order, before anything sent later.
    while (!p.pending.empty()) {
        // The lock is held throughout, so a concurrent send() cannot slip a newer frame in
        // between.
        sink->push(std::move(p.pending.front()));
        p.pending.pop_front();
    }
    p.pending_bytes = 0;
    p.sinks.push_back(sink);
}

void PageHub::detach(const std::string& page, const FrameSink* sink) {
    std::lock_guard lock(mutex_);
    auto it = pages_.find(page);
    if (it == pages_.end()) return;
    auto& sinks = it->second.sinks;
    // Sinks that have already expired are removed along with the given one.
    std::erase_if(sinks, [&](const std::weak_ptr<FrameSink>& w) {
        auto s = w.lock();
        return !s || s.get() == sink;
    });
}

void PageHub::send(const std::string& page, std::string frame) {
    std::lock_guard lock(mutex_);
    Page& p = page_locked(page);
    bool delivered = false;
    for (auto it = p.sinks.begin(); it != p.sinks.end();) {
        auto sink = it->lock();
        if (!sink) {
            it = p.sinks.erase(it);
            continue;
        }
        // push() stands first so that short-circuiting cannot skip the remaining sockets after one
        // has accepted.
        delivered = sink->push(frame) || delivered;
        ++it;
    }
    if (delivered) return;
    // No socket yet (or none left): keep the message for the page's next socket, within bounds.
    if (p.pending_bytes + frame.size() > kPendingBytesPerPage) return;
    p.pending_bytes += frame.size();
    p.pending.push_back(std::move(frame));
}

}  // namespace velmora::framework::loopback
