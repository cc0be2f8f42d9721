// The page's own log records and the log preview of the management dialog.
#include "commands.h"
#include "velmora/app/app_state.h"
#include "velmora/log/event_log.h"

namespace velmora::app::commands {

namespace {
constexpr std::size_t kPreviewBytes = 262144;
}

void log_event(Call& call, log_event_args& args) {
    auto& [cat, ev, tab, conn, data] = args;
    log::write_log_line(*call.state().log, cat, ev, tab, conn, std::move(data));
    call.resolve(nullptr);
}

void log_preview(Call& call, log_preview_args&) { call.resolve(log::log_tail(*call.state().log, kPreviewBytes)); }

}  // namespace velmora::app::commands
