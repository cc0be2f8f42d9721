#pragma once
// The end of the shell pump that faces the page and the application state: forwards
// output on the page's channel, logs mode switches, decides whether a connection whose
// shell has ended goes on without it (logs "shell_ended" and tells the page), and at the
// end removes the connection from the table (running its teardown when it was still
// there), logs "closed" and sends the closing message.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <velmora/base/channel.h>
#include <velmora/log/event_log.h>
#include <velmora/ssh/connection_table.h>
#include "shell.h"

namespace velmora::ssh {

struct PumpStart {
    ChannelPtr on_data;
    log::EventLogPtr log;
    ConnectionTablePtr connections;
    std::shared_ptr<CloseReason> close_reason;
    std::uint32_t id = 0;
    std::optional<std::uint32_t> tab;
    std::chrono::steady_clock::time_point started;
};

std::unique_ptr<ShellSink> make_pump_sink(PumpStart start);

}  // namespace velmora::ssh
