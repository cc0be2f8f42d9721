#pragma once
// The inside of EventLog, shared by the log's own sources (and by its tests, which drive
// the poisoned state through with_file_locked).
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "velmora/base/fd.h"
#include "velmora/log/event_log.h"

namespace velmora::log {

class EventLog {
public:
    explicit EventLog(std::filesystem::path folder) : dir(std::move(folder)) {}
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    std::filesystem::path current_path() const { return dir / "current.jsonl"; }
    std::filesystem::path prev_path() const { return dir / "prev.jsonl"; }

    const std::filesystem::path dir;
    // Number of the next record; taken before anything else so a dropped line leaves a gap.
    std::atomic<std::uint64_t> seq{1};

    // Guards `fd`: size query, rotation, opening and the write, nothing else.
    std::mutex file_mutex;
    Fd fd;
    // Set once a symbolic link in place of the log file has been reported on standard error.
    std::atomic<bool> link_reported{false};
    // Set when a thread failed while it held file_mutex; every later line is dropped.
    std::atomic<bool> poisoned{false};
    // The thread inside the locked section, so that a fatal error raised there does not
    // wait on a lock its own thread holds.
    std::atomic<std::thread::id> holder{};
};

// Holds file_mutex like a scoped lock and poisons the log when the section is left by an
// exception (the thread failed while holding the lock).
class FileLockGuard {
public:
    explicit FileLockGuard(EventLog& log)
        : log_(log), lock_(log.file_mutex), exceptions_at_entry_(std::uncaught_exceptions()) {
        log_.holder.store(std::this_thread::get_id());
    }
    ~FileLockGuard() {
        if (std::uncaught_exceptions() > exceptions_at_entry_) log_.poisoned.store(true);
        log_.holder.store(std::thread::id{});
    }
    FileLockGuard(const FileLockGuard&) = delete;
    FileLockGuard& operator=(const FileLockGuard&) = delete;

private:
    EventLog& log_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_at_entry_;
};

// True when the calling thread is inside the log's locked section.
inline bool held_by_this_thread(const EventLog& log) { return log.holder.load() == std::this_thread::get_id(); }

// Runs `body` inside the locked section (exceptions propagate and poison the log).
void with_file_locked(EventLog& log, const std::function<void()>& body);

}  // namespace velmora::log
