#include <fstream>

#include "event_log_state.h"
#include "utf8_lossy.h"

namespace velmora::log {
namespace {

// Appends the whole file; a file that cannot be opened adds nothing, a read that fails
// part-way keeps what was read.
void append_file(const std::filesystem::path& path, std::string& buffer) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    char chunk[65536];
    while (in) {
        in.read(chunk, sizeof chunk);
        buffer.append(chunk, static_cast<std::size_t>(in.gcount()));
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
    if (buffer.size() <= n) return utf8_lossy(buffer);

    std::string_view window(buffer);
    window.remove_prefix(buffer.size() - n);
    const auto lf = window.find('\n');
    if (lf != std::string_view::npos) window.remove_prefix(lf + 1);
    return utf8_lossy(window);
}

}  // namespace velmora::log
