#pragma once
// The channel WebSocket of one page: completes the handshake, then sends the page's channel
// frames in the order they were queued, answers pings, and pings an idle page.
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "http.h"
#include "page_hub.h"
#include "session.h"

namespace velmora::framework::loopback {

// Takes over the connection after an authorised GET /ipc/channels. `leftover`: bytes read
// past the request head. Returns when the socket has ended.
asio::awaitable<void> run_websocket(std::shared_ptr<Connection> connection, const Request& request,
                                    std::shared_ptr<PageHub> hub, std::string leftover);

}  // namespace velmora::framework::loopback
