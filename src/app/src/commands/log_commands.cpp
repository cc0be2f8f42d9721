// The page's own log records and the log preview of the management dialog.
#include "commands.h"
#include "velmora/app/app_state.h"
#include "velmora/log/event_log.h"

namespace velmora::app::commands {

namespace {
constexpr std::size_t kPreviewBytes = 262144;
}

void log_event(Call& call) {
    VELMORA_DECODE(cat, call.text("cat"));
    VELMORA_DECODE(ev, call.text("ev"));
    VELMORA_DECODE(tab, call.opt_u32("tab"));
    VELMORA_DECODE(conn, call.opt_u32("conn"));
    VELMORA_DECODE(data, call.value("data"));
    log::write_log_line(*call.state().log, cat, ev, tab, conn, std::move(data));
    call.resolve(nullptr);
}

void log_preview(Call& call) { call.resolve(log::log_tail(*call.state().log, kPreviewBytes)); }

}  // namespace velmora::app::commands
