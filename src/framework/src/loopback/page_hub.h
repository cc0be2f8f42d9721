#pragma once
// Routes channel messages to the WebSocket(s) of the page that made the call. Pages are named
// by the random id their bridge sends (query "page" on the socket, header X-Velmora-Page on
// calls), so two pages never see each other's channel numbers. Messages for a page without a
// socket wait (bounded) until one is attached. Callable from any thread.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "velmora/base/channel.h"

namespace velmora::framework::loopback {

// One channel socket as the hub sees it.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Queues one encoded WebSocket frame for sending; false when the socket is gone.
    virtual bool push(std::string frame) = 0;
};

class PageHub : public std::enable_shared_from_this<PageHub> {
public:
    // Bytes kept per page while it has no socket, and the number of pages remembered.
    static constexpr std::size_t kPendingBytesPerPage = 32u * 1024 * 1024;
    static constexpr std::size_t kMaxPages = 256;

    ChannelPtr channel(const std::string& page, std::uint32_t id);
    void attach(const std::string& page, const std::shared_ptr<FrameSink>& sink);
    void detach(const std::string& page, const FrameSink* sink);

    // Sends one encoded frame to the page (used by the channels).
    void send(const std::string& page, std::string frame);

private:
    struct Page {
        std::vector<std::weak_ptr<FrameSink>> sinks;
        std::deque<std::string> pending;
        std::size_t pending_bytes = 0;
    };
    Page& page_locked(const std::string& page);

    std::mutex mutex_;
    std::unordered_map<std::string, Page> pages_;
};

// A page id as accepted from the page: 1 to 64 characters of [0-9A-Za-z_-]; anything else
// (and none) is the empty id.
std::string page_id(const std::string* text);

}  // namespace velmora::framework::loopback
