#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "event_log_state.h"

namespace velmora::log {
namespace {

std::uint64_t now_millis() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool drops_data(const nlohmann::json& data) { return data.is_null() || (data.is_object() && data.empty()); }

// The record as one compact line with its line feed. Objects are std::map based, so every
// object is already in byte order of its keys. Invalid UTF-8 in a text becomes U+FFFD
// rather than costing the line.
std::string encode_record(std::uint64_t seq, std::string_view cat, std::string_view ev,
                          std::optional<std::uint32_t> tab, std::optional<std::uint32_t> conn, nlohmann::json data) {
    nlohmann::json record = nlohmann::json::object();
    record["ts"] = now_millis();
    record["seq"] = seq;
    record["cat"] = std::string(cat);
    record["ev"] = std::string(ev);
    if (tab) record["tab"] = *tab;
    if (conn) record["conn"] = *conn;
    if (!drops_data(data)) record["data"] = std::move(data);
    std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
    return line;
}

// The size of the file at `path` itself: a symbolic link there is not followed.
std::uint64_t size_by_path(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// Writes the whole line or, when the disk is full or the write fails part-way, nothing: a
// partial write is cut back, so that the half line cannot run into the next record and cost
// it too. Returns whether the line went in.
bool write_whole_line(int fd, std::string_view bytes) {
    struct stat st {};
    const bool can_cut = ::fstat(fd, &st) == 0;
    const off_t before = st.st_size;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (written > 0 && can_cut) {
                while (::ftruncate(fd, before) != 0 && errno == EINTR) {
                }
            }
            return false;  // the line is lost; the handle stays open
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Once per log: a symbolic link in place of the log file is refused, and said so once.
void report_link_once(EventLog& log, const std::filesystem::path& file) {
    if (log.link_reported.exchange(true)) return;
    std::fprintf(stderr, "velmora: %s is a symbolic link; the event log does not write through it\n", file.c_str());
}

void append_locked(EventLog& log, std::string_view line) {
    const auto current = log.current_path();
    const std::uint64_t size = size_by_path(current);
    if (size + line.size() > max_log_file_bytes) {
        log.fd.reset();
        // A failed rename (no file yet, ...) is ignored: the line goes into the file as it is.
        // A link at either name is moved or replaced as a link, never written through.
        std::error_code ignored;
        std::filesystem::rename(current, log.prev_path(), ignored);
    }
    if (!log.fd) {
        std::error_code ignored;
        std::filesystem::create_directories(log.dir, ignored);
        // O_NOFOLLOW: a link in place of the file (to another file of this user) is refused.
        log.fd.reset(::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!log.fd) {
            if (errno == ELOOP) report_link_once(log, current);
            return;  // dropped; the next write tries again
        }
    }
    write_whole_line(log.fd.get(), line);
}

}  // namespace

EventLogPtr make_event_log(std::filesystem::path dir) { return std::make_shared<EventLog>(std::move(dir)); }

const std::filesystem::path& log_dir(const EventLog& log) { return log.dir; }

void with_file_locked(EventLog& log, const std::function<void()>& body) {
    FileLockGuard guard(log);
    body();
}

void write_log_line(EventLog& log, std::string_view cat, std::string_view ev, std::optional<std::uint32_t> tab,
                    std::optional<std::uint32_t> conn, nlohmann::json data) noexcept {
    const std::uint64_t seq = log.seq.fetch_add(1);
    try {
        const std::string line = encode_record(seq, cat, ev, tab, conn, std::move(data));
        if (held_by_this_thread(log)) {
            // This thread failed inside the locked section (a fatal error raised while
            // writing): the lock can never be released cleanly again.
            log.poisoned.store(true);
            return;
        }
        FileLockGuard guard(log);
        if (log.poisoned.load()) return;
        append_locked(log, line);
    } catch (...) {
        // Out of memory or the like: the line is dropped, the caller goes on.
    }
}

}  // namespace velmora::log
