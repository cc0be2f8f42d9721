#pragma once
// The "tcpip-forward" and "cancel-tcpip-forward" global requests, run through the
// session's serialised global-request slot with a time limit.
#include <cstdint>
#include <functional>

#include <velmora/ssh/session.h>

namespace velmora::tunnel {

struct ForwardAnswer {
    enum class Kind { accepted, rejected, disconnected, timed_out };
    Kind kind = Kind::disconnected;
    std::uint32_t port = 0;  // accepted: the port the server named (0: none named)
};

// Asks the server to listen on 127.0.0.1:`port` (0: the server chooses). `done` runs once
// on the owner thread, at the answer or when `limit` passes first. A success that comes
// after the limit is withdrawn with a cancel request. Owner thread only.
void request_forward(ssh::SessionCore& core, std::uint16_t port, ssh::Clock::duration limit,
                     std::function<void(ForwardAnswer)> done);

// Withdraws the forward of 127.0.0.1:`port`; `done` runs once on the owner thread at the
// answer, at the session's end or when `limit` passes. Owner thread only.
void cancel_forward(ssh::SessionCore& core, std::uint16_t port, ssh::Clock::duration limit, std::function<void()> done);

}  // namespace velmora::tunnel
