#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "event_log_state.h"
#include "velmora/base/fd.h"
#include "velmora/base/utf8.h"

namespace velmora::log {
namespace {

// Appends the whole file; a file that cannot be opened adds nothing, a read that fails
// part-way keeps what was read. A symbolic link in place of a log file is not followed: the
// tail goes into feedback reports, and must never carry another file's content.
void append_file(const std::filesystem::path& path, std::string& buffer) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string log_tail(EventLog& log, std::size_t n) {
    if (!held_by_this_thread(log)) {
        // Only waits for a write in progress; a poisoned log counts as acquired.
        std::lock_guard<std::mutex> wait_for_writer(log.file_mutex);
    }
    std::string buffer;
    append_file(log.prev_path(), buffer);
    append_file(log.current_path(), buffer);
    if (buffer.size() <= n) return utf8::lossy(buffer);

    std::string_view window(buffer);
    window.remove_prefix(buffer.size() - n);
    const auto lf = window.find('\n');
    if (lf != std::string_view::npos) window.remove_prefix(lf + 1);
    return utf8::lossy(window);
}

}  // namespace velmora::log
