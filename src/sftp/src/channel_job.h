#pragma once
// The SSH side of an SFTP session, as a job on the connection's session thread: it opens a
// session channel (no time limit of its own), asks for the "sftp" subsystem without
// waiting for the reply (a refusal shows in the version exchange that follows), and then
// relays bytes between the channel and one end of a socket pair whose other end the
// client reads and writes. It reads from the channel only what the socket takes, so the
// server is held back by the SSH window, never by our memory. Either side's end ends both.
#include <functional>
#include <memory>
#include <utility>

#include <velmora/base/error.h>
#include <velmora/ssh/session.h>

namespace velmora::sftp {

// The client's end of the socket pair. It closes the descriptor unless it was taken, so an
// end that nobody takes any more (the waiting task gave up) is not leaked.
class SocketEnd {
public:
    SocketEnd() = default;
    explicit SocketEnd(int fd) : fd_(fd) {}
    ~SocketEnd();
    SocketEnd(SocketEnd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    SocketEnd& operator=(SocketEnd&& other) noexcept;
    SocketEnd(const SocketEnd&) = delete;
    SocketEnd& operator=(const SocketEnd&) = delete;
    // Hands the descriptor over to the caller.
    int take() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// `opened` runs once on the session thread: with the client's end of the socket pair, or
// with the failure text of the channel opening ("Disconnected" when the session ends or
// the job is dropped first).
std::unique_ptr<ssh::SessionJob> make_channel_job(std::function<void(ErrorOr<SocketEnd>)> opened);

}  // namespace velmora::sftp
