#include "velmora/log/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "event_log_state.h"

namespace velmora::log {
namespace {

constexpr std::string_view unknown_location = "unbekannt";
constexpr std::string_view non_text_payload = "panic";

// The slot keeps its handle for the whole process; readers only take the raw pointer, which
// is safe on any thread once set because the handle is never released.
EventLogPtr& slot_owner() {
    static EventLogPtr owner;
    return owner;
}
std::atomic<EventLog*> slot_pointer{nullptr};
std::once_flag slot_once;

std::once_flag handler_once;
std::terminate_handler previous_handler = nullptr;

struct Failure {
    std::string location;
    std::string message;
    bool already_recorded = false;
};

Failure describe(std::exception_ptr error) {
    Failure failure{std::string(unknown_location), std::string(non_text_payload)};
    if (!error) return failure;
    try {
        std::rethrow_exception(error);
    } catch (const Panic& p) {
        failure = {p.location(), p.what(), true};
    } catch (const std::exception& e) {
        failure.message = e.what();
    } catch (const std::string& s) {
        failure.message = s;
    } catch (const char* s) {
        if (s) failure.message = s;
    } catch (...) {
    }
    return failure;
}

[[noreturn]] void fatal_error_handler() {
    Failure failure;
    try {
        failure = describe(std::current_exception());
    } catch (...) {
        failure = {std::string(unknown_location), std::string(non_text_payload)};
    }
    if (!failure.already_recorded) record_panic(failure.location, failure.message);
    if (previous_handler) previous_handler();
    std::abort();
}

}  // namespace

void set_log_slot(EventLogPtr log) {
    std::call_once(slot_once, [&] {
        slot_owner() = std::move(log);
        slot_pointer.store(slot_owner().get());
    });
}

EventLog* log_slot() noexcept { return slot_pointer.load(); }

void install_fatal_handler() {
    std::call_once(handler_once, [] { previous_handler = std::set_terminate(fatal_error_handler); });
}

void record_panic(std::string_view location, std::string_view message) noexcept {
    EventLog* log = log_slot();
    if (!log) return;
    try {
        nlohmann::json data = nlohmann::json::object();
        data["location"] = std::string(location);
        data["message"] = std::string(message);
        write_log_line(*log, "sys", "native_panic", std::nullopt, std::nullopt, std::move(data));
    } catch (...) {
    }
}

void record_panic(std::exception_ptr error) noexcept {
    try {
        const Failure failure = describe(error);
        if (!failure.already_recorded) record_panic(failure.location, failure.message);
    } catch (...) {
    }
}

std::string location_text(const std::source_location& where) {
    return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

}  // namespace velmora::log

namespace velmora {

void panic(std::string message, std::source_location where) {
    std::string location = log::location_text(where);
    log::record_panic(location, message);
    std::fprintf(stderr, "panicked at %s:\n%s\n", location.c_str(), message.c_str());
    throw Panic(std::move(message), std::move(location));
}

}  // namespace velmora
