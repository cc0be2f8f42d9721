#pragma once
// The SSH side of an SFTP session, as a job on the connection's session thread: it opens a
// session channel (no time limit of its own), asks for the "sftp" subsystem without
// waiting for the reply (a refusal shows in the version exchange that follows), and then
// relays bytes between the channel and one end of a socket pair whose other end the
// client reads and writes. It reads from the channel only what the socket takes, so the
// server is held back by the SSH window, never by our memory. Either side's end ends both.
#include <functional>
#include <memory>

#include <velmora/base/error.h>
#include <velmora/base/fd.h>
#include <velmora/ssh/session.h>

namespace velmora::transfer {

// `opened` runs once on the session thread: with the client's end of the socket pair (an
// end that nobody takes any more, because the waiting task gave up, is closed with its
// owner), or with the failure text of the channel opening ("Disconnected" when the session ends or
// the job is dropped first).
std::unique_ptr<ssh::SessionJob> make_channel_job(std::function<void(ErrorOr<Fd>)> opened);

}  // namespace velmora::transfer
