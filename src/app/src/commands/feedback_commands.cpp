// Sending a feedback report: the request is logged first (also when the message is then
// refused), the report itself goes out on the blocking pool.
#include "commands.h"
#include "velmora/app/app_state.h"
#include "velmora/feedback/feedback.h"
#include "velmora/log/event_log.h"

namespace velmora::app::commands {

void feedback_send(Call& call, feedback_send_args& args) {
    auto& [message, contact, include_logs] = args;
    log::EventLogPtr log = call.state().log;
    log::write_log_line(*log, "ui", "feedback_submit", std::nullopt, std::nullopt,
                        {{"include_logs", include_logs}, {"msg_len", message.size()}});
    run_blocking(call, [log, message = std::move(message), contact = std::move(contact), include_logs](Call& c) {
        auto id = feedback::send_feedback(*log, message, contact, include_logs);
        if (!id) return c.reject(id.error());
        c.resolve(*id);
    });
}

}  // namespace velmora::app::commands
