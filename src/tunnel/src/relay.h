#pragma once
// The jobs that carry tunnelled connections on the session's owner thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <libssh/libssh.h>

#include <velmora/base/fd.h>
#include <velmora/ssh/session.h>

namespace velmora::tunnel {

// Copies between a connected TCP socket and an open channel in both directions, each
// through its own buffer (128 KiB towards the server, 64 KiB towards the socket), moving
// at most 256 KiB per direction in one loop round. A reader's end of stream is passed on
// as a half-close of the other side (TCP shutdown, SSH channel EOF); the relay ends when
// both directions have ended, or at its first error. Takes over `fd` and `channel`.
std::unique_ptr<ssh::SessionJob> make_copy_job(Fd fd, ssh_channel channel);

// Opens a "direct-tcpip" channel for an accepted local socket within `deadline`, then
// becomes a copy job. On refusal, session end or deadline the socket is closed; a channel
// whose confirmation comes after the deadline is closed as soon as it arrives.
std::unique_ptr<ssh::SessionJob> make_local_open_job(ssh_session session, Fd fd, std::string target_host,
                                                     std::uint16_t target_port, std::string originator,
                                                     std::uint16_t originator_port, ssh::Clock::time_point deadline);

inline constexpr auto kOpenLimit = std::chrono::seconds(10);

}  // namespace velmora::tunnel
