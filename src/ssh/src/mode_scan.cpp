/*
 * Looks in a chunk for ESC [ followed by ?, > or <, reads the digits and semicolons after it and
 * acts only if the right final letter ends them. Each known mode has a bit in modes_, and a switch
 * is reported only when it changes that bit. A sequence split between two chunks is not noted.
 */
#include "mode_scan.h"

#include <algorithm>
#include <array>

namespace velmora::ssh {

namespace {

struct Mode {
    std::uint16_t number;
    std::uint32_t bit;
    const char* name;
};

// Each bit must be a distinct power of two and differ from kKittyBit, as they share one mask.
constexpr std::array<Mode, 14> kDecModes = {{
    {1, 1, "?1(AppCursor)"},
    {25, 2, "?25(CursorVis)"},
    {47, 4, "?47(AltScreen47)"},
    {1000, 8, "?1000(MouseClick)"},
    {1002, 16, "?1002(MouseDrag)"},
    {1003, 32, "?1003(MouseAny)"},
    {1004, 64, "?1004(FocusEvent)"},
    {1005, 128, "?1005(MouseUTF8)"},
    {1006, 256, "?1006(MouseSGR)"},
    {1015, 512, "?1015(MouseURXVT)"},
    {1047, 1024, "?1047(AltScreen1047)"},
    {1049, 2048, "?1049(AltScreen)"},
    {2004, 4096, "?2004(BracketedPaste)"},
    {2026, 8192, "?2026(SyncOutput)"},
}};
constexpr std::uint32_t kKittyBit = 16384;
constexpr const char* kKittyName = "KittyKbd";

constexpr std::size_t kDecLookahead = 32;    // digits and ';' must lie closer to the ESC
constexpr std::size_t kKittyLookahead = 15;  // digits and ';' at most this far after the ESC

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

ModeChanges ModeScanner::scan(std::span<const std::byte> chunk) {
    ModeChanges changes;
    const std::size_t n = chunk.size();
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(chunk[k]); };
    std::size_t i = 0;
    // The shortest sequence that can match has four bytes, such as ESC [ > u, so the reads up to i
    // + 2 stay in range.
    while (i + 3 < n) {
        if (at(i) != 27 || at(i + 1) != '[') {
            ++i;
            continue;
        }
        const unsigned char kind = at(i + 2);
        if (kind == '?') {
            std::vector<std::uint16_t> params;
            std::uint32_t current = 0;
            bool open = false;
            std::size_t j = i + 3;
            for (; j < n; ++j) {
                const unsigned char c = at(j);
                if (!is_digit(c) && c != ';') break;
                // Offsets count from the ESC: parameters may fill 3 to 31, and offset 32 can only
                // hold the final letter. A digit there stops the loop and fails the test for h or
                // l.
                if (j - i >= kDecLookahead) break;
                if (c == ';') {
                    // Empty parameters are skipped, so "?;25h" yields only 25.
                    if (open) params.push_back(static_cast<std::uint16_t>(current));
                    current = 0;
                    open = false;
                } else {
                    // The cap keeps the sum from overflowing and the cast from wrapping: 66585
                    // would become 1049 in 16 bits, but is held at 65535, which matches no mode.
                    current = std::min<std::uint32_t>(current * 10 + (c - '0'), 65535);
                    open = true;
                }
            }
            if (open) params.push_back(static_cast<std::uint16_t>(current));
            if (j < n && (at(j) == 'h' || at(j) == 'l')) {
                const bool on = at(j) == 'h';
                for (auto number : params) {
                    auto mode = std::find_if(kDecModes.begin(), kDecModes.end(),
                                             [&](const Mode& m) { return m.number == number; });
                    if (mode == kDecModes.end()) continue;
                    const bool is_on = (modes_ & mode->bit) != 0;
                    if (on && !is_on) {
                        modes_ |= mode->bit;
                        changes.set.emplace_back(mode->name);
                    } else if (!on && is_on) {
                        modes_ &= ~mode->bit;
                        changes.reset.emplace_back(mode->name);
                    }
                }
                // A match is skipped whole. After a failed one the scan moves on by a single byte,
                // so an ESC that broke off the sequence is still found.
                i = j + 1;
                continue;
            }
            ++i;
            continue;
        }
        if (kind == '>' || kind == '<') {
            std::size_t j = i + 3;
            bool too_far = false;
            for (; j < n; ++j) {
                const unsigned char c = at(j);
                if (!is_digit(c) && c != ';') break;
                // A digit or semicolon at offset 15 is still accepted, one at 16 gives up; the u
                // itself may stand at 16.
                if (j - i > kKittyLookahead) {
                    too_far = true;
                    break;
                }
            }
            if (!too_far && j < n && at(j) == 'u') {
                // One bit stands for the protocol, whatever the parameters say: a second push
                // while it is on reports nothing, and the first pop switches it off.
                const bool is_on = (modes_ & kKittyBit) != 0;
                if (kind == '>' && !is_on) {
                    modes_ |= kKittyBit;
                    changes.set.emplace_back(kKittyName);
                } else if (kind == '<' && is_on) {
                    modes_ &= ~kKittyBit;
                    changes.reset.emplace_back(kKittyName);
                }
                i = j + 1;
                continue;
            }
            ++i;
            continue;
        }
        ++i;
    }
    return changes;
}

}  // namespace velmora::ssh
