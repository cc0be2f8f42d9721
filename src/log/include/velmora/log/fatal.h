#pragma once
// Fatal program errors and their `sys`/`native_panic` record.
//
// A fatal error is an exception nobody catches (std::terminate) or a call of
// velmora::panic. The handler installed by install_fatal_handler writes one record through
// the process-wide log slot and then passes the failure on to the terminate handler that
// was in place before it. The runtime's task wrapper, which confines an escaped exception
// to its task, calls record_panic itself instead of terminating.
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

#include "velmora/log/event_log.h"

namespace velmora::log {

// Sets the process-wide log slot. The first value stays for the life of the process; a
// later call leaves it in place.
void set_log_slot(EventLogPtr log);

// The log in the process-wide slot, or null while it is unset.
EventLog* log_slot() noexcept;

// Installs the fatal-error handler once per process; later calls do nothing.
void install_fatal_handler();

// Writes `sys`/`native_panic` with `location` and `message` through the log slot;
// nothing when the slot is empty.
void record_panic(std::string_view location, std::string_view message) noexcept;

// Records a caught exception: location "unbekannt" unless it is a velmora::Panic; message
// the exception's text (std::exception, std::string, C string) or "panic". A velmora::Panic
// was recorded where it was raised and is not recorded again.
void record_panic(std::exception_ptr error) noexcept;

// "file:line:col" of a source location.
std::string location_text(const std::source_location& where);

}  // namespace velmora::log

namespace velmora {

// The exception that velmora::panic raises. It has been recorded when it is thrown.
class Panic : public std::exception {
public:
    Panic(std::string message, std::string location) : message_(std::move(message)), location_(std::move(location)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& location() const noexcept { return location_; }

private:
    std::string message_;
    std::string location_;
};

// A program error: records `sys`/`native_panic` at the caller's location, tells standard
// error, and raises velmora::Panic. Uncaught, it ends the process through the terminate
// handler; inside a task it fails only that task.
[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

}  // namespace velmora
