#pragma once
// Pushes channel messages and window events into the page of one web view, in the order
// they were sent, with the encoding every host uses (decoded by bridge.js):
//   text frames {"channel":N,"message":...} / {"event":"name","payload":...} through
//   __VELMORA_IPC__.text(), binary frames (4 bytes N little-endian + raw bytes) as base64
//   through __VELMORA_IPC__.binary().
// Sending is allowed from any thread; delivery happens on the UI thread. Each page load
// starts a new generation; frames meant for an earlier page are dropped.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/base/channel.h"

typedef struct _WebKitWebView WebKitWebView;

namespace velmora::framework {

class PagePump : public std::enable_shared_from_this<PagePump> {
public:
    explicit PagePump(WebKitWebView* view);

    // UI thread: a new page was committed (its frames start a new generation); the view is
    // going away (nothing more is delivered).
    void new_page();
    void detach();
    std::uint64_t generation() const;

    void push_text(std::uint64_t generation, std::string frame);
    void push_binary(std::uint64_t generation, std::uint32_t channel, std::span<const std::byte> bytes);
    // A window event for the current page.
    void push_event(const std::string& name, const nlohmann::json& payload);

    // A channel of the current page.
    ChannelPtr channel(std::uint32_t id);

private:
    struct Frame {
        std::uint64_t generation;
        bool binary;
        std::string data;  // JSON text, or base64 of the binary frame
    };
    void schedule();
    void flush();

    mutable std::mutex mutex_;
    WebKitWebView* view_;  // UI thread only
    std::uint64_t generation_ = 1;
    std::deque<Frame> queue_;
    bool scheduled_ = false;
};

}  // namespace velmora::framework
