#pragma once
// The receive window of a channel the program reads. libssh 0.10 opens every channel with
// a window of 64,000 bytes and, on its own, tops it up to 1,280,000 only once it has
// fallen below 640,000, so a server on a slow line could send at most about 640 KB per
// round trip. Its one public way to a larger window is a read that asks for more than
// it holds plus the window: libssh then widens the window to the count asked minus what
// it holds. `ReceiveWindow` reads through that, so the window is `target` again whenever
// half of it has been consumed (an adjustment of at least half the window, as OpenSSH
// sends them).
//
// Back-pressure stays with the window: the window is widened only by a read that takes
// everything libssh holds for the stream, so what libssh holds plus the open window never
// exceeds `target` plus one read, and a reader that stops reading stops the server.
// All calls run on the session's owner thread.
#include <cstdint>
#include <span>

#include <libssh/libssh.h>

namespace velmora::ssh {

// The window the program keeps on its shell and tunnel channels.
inline constexpr std::uint32_t kChannelWindow = 2'097'152;

class ReceiveWindow {
public:
    explicit ReceiveWindow(std::uint32_t target = kChannelWindow) : target_(target) {}

    // As ssh_channel_read_nonblocking: up to `cap` bytes of what libssh holds for the
    // stream (it polls the session once when it holds nothing); 0 when nothing is there,
    // SSH_EOF at the end of the stream, SSH_ERROR on an error. Widens the window when due.
    int read(ssh_channel channel, void* dest, std::uint32_t cap, int is_stderr = 0);

    // For a reader whose data callback takes the bytes (the shell): note what it took.
    void consumed(std::size_t bytes) { since_widened_ += bytes; }
    // ... and widen the window when due while libssh holds nothing for the channel.
    // `scratch` receives what libssh hands over during the call (at most one packet that
    // arrives meanwhile and that the data callback did not take); the number of bytes
    // placed there is returned (or SSH_ERROR). It must hold kScratchSize bytes.
    static constexpr std::size_t kScratchSize = 264 * 1024;
    int widen_idle(ssh_channel channel, std::span<std::byte> scratch);

    std::uint32_t target() const { return target_; }

private:
    bool due() const { return !widened_ || since_widened_ >= target_ / 2; }

    std::uint32_t target_;
    std::uint64_t since_widened_ = 0;
    bool widened_ = false;
};

}  // namespace velmora::ssh
