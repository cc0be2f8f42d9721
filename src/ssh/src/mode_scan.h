#pragma once
// Notes terminal mode switches in the shell output for the event log: DEC private modes
// set and reset with ESC [ ? n h / l, and the kitty keyboard protocol pushed with
// ESC [ > ... u and popped with ESC [ < ... u. Each chunk is scanned by itself; only the
// set of modes that are on carries over from one chunk to the next.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velmora::ssh {

struct ModeChanges {
    std::vector<std::string> set;    // names switched on, in order of occurrence
    std::vector<std::string> reset;  // names switched off, in order of occurrence
    bool empty() const { return set.empty() && reset.empty(); }
};

class ModeScanner {
public:
    ModeChanges scan(std::span<const std::byte> chunk);
    std::uint32_t modes() const { return modes_; }

private:
    std::uint32_t modes_ = 0;  // one bit per known mode; all off at the start
};

}  // namespace velmora::ssh
