#pragma once
// Feedback reports: a problem report from the page, optionally with the newest part of the
// event log, signed and posted to the maker's endpoint, which answers with the report's id.
#include <cstdint>
#include <string>
#include <string_view>

#include "velmora/base/error.h"
#include "velmora/log/event_log.h"

namespace velmora::feedback {

// The blocking part of the command: checks the message, builds and signs the report, posts
// it (15 s for the whole exchange) and returns the endpoint's report id, or one German text.
ErrorOr<std::string> send_feedback(log::EventLog& log, std::string_view message, std::string_view contact,
                                   bool include_logs);

// The reporter id kept in "reporter_id" in the log folder ("u-" and 12 hex digits); a new
// one is made and stored (failures ignored) when the file is missing or not accepted.
std::string load_reporter_id(log::EventLog& log);

// The request body: compact JSON with reporter_id, version, message, contact, include_logs
// and logs, in this order.
std::string report_body(std::string_view reporter_id, std::string_view message, std::string_view contact,
                        bool include_logs, std::string_view logs);

// HMAC-SHA256 with the build's signing key over ts "." body, as 64 lower-case hex digits.
std::string report_signature(std::string_view ts, std::string_view body);

// The endpoint: VELMORA_FEEDBACK_URL when present and valid UTF-8, else the built-in one.
std::string feedback_url();

}  // namespace velmora::feedback
