#pragma once
// The event log: JSON lines in "logs/current.jsonl", rotated to "prev.jsonl" at 1 MiB.
// Logging never fails a command and never stops the program.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::log {

class EventLog;
using EventLogPtr = std::shared_ptr<EventLog>;

// Creates the log over `dir` (the "logs" folder); nothing is opened until the first write.
EventLogPtr make_event_log(std::filesystem::path dir);

// Appends one record. `data` is dropped when null or an empty object. Never fails.
// Callable from any thread, also from the fatal-error handler.
void write_log_line(EventLog& log, std::string_view cat, std::string_view ev,
                    std::optional<std::uint32_t> tab, std::optional<std::uint32_t> conn,
                    nlohmann::json data);

// At most the newest n bytes of both generations, starting after a line feed where one
// lies in that stretch; invalid UTF-8 replaced with U+FFFD.
std::string log_tail(EventLog& log, std::size_t n);

}  // namespace velmora::log
