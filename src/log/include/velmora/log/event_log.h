#pragma once
// The event log: JSON lines in "logs/current.jsonl", rotated to "prev.jsonl" at 1 MiB.
// Logging never fails a command and never stops the program.
#include <cstddef>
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

// A log file never grows past this many bytes, except by a single longer line or after a
// rotation that could not rename the file.
inline constexpr std::uint64_t max_log_file_bytes = 1'048'576;

// Creates the log over `dir` (the "logs" folder); nothing is opened until the first write.
EventLogPtr make_event_log(std::filesystem::path dir);

// The folder the log writes into.
const std::filesystem::path& log_dir(const EventLog& log);

// Appends one record. `tab` and `conn` appear only when given (0 is a given value);
// `data` is dropped when null or an empty object. Every object, at any depth, comes out
// with its keys in byte order. Never fails: a failure costs at most this line.
// Callable from any thread, also from the fatal-error handler.
void write_log_line(EventLog& log, std::string_view cat, std::string_view ev, std::optional<std::uint32_t> tab,
                    std::optional<std::uint32_t> conn, nlohmann::json data) noexcept;

// At most the newest n bytes of both generations, starting after the first line feed of
// that stretch where it holds one; invalid UTF-8 replaced with U+FFFD. Only waits for a
// write in progress; it works on a poisoned log too.
std::string log_tail(EventLog& log, std::size_t n);

}  // namespace velmora::log
