#include <velmora/ssh/receive_window.h>

#include <algorithm>

namespace velmora::ssh {

int ReceiveWindow::read(ssh_channel channel, void* dest, std::uint32_t cap, int is_stderr) {
    const int available = ssh_channel_poll(channel, is_stderr);
    if (available <= 0) return available;  // nothing, SSH_EOF or SSH_ERROR
    const auto n = std::min(static_cast<std::uint32_t>(available), cap);
    // Asking for more than libssh holds is safe only while it holds something: the read
    // then processes no packet and copies exactly what it holds (`n`, all of it).
    const bool widen = n == static_cast<std::uint32_t>(available) && due();
    const std::uint32_t count = widen ? n + target_ : n;
    const int got = ssh_channel_read_timeout(channel, dest, count, is_stderr, 0);
    if (got < 0) return got;
    if (widen) {
        widened_ = true;
        since_widened_ = 0;
    } else {
        since_widened_ += static_cast<std::uint32_t>(got);
    }
    return got;
}

int ReceiveWindow::widen_idle(ssh_channel channel, std::span<std::byte> scratch) {
    if (!due() || scratch.size() < kScratchSize) return 0;
    if (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel)) return 0;
    if (ssh_channel_poll(channel, 0) != 0) return 0;  // only while libssh holds nothing
    // With nothing held, the read polls the session once: what that brings and the data
    // callback leaves is at most one packet of libssh's largest size plus one socket read.
    const int got = ssh_channel_read_timeout(channel, scratch.data(), target_, 0, 0);
    if (got < 0) return got;
    widened_ = true;
    since_widened_ = 0;
    return got;
}

}  // namespace velmora::ssh
