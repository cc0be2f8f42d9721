#pragma once
// Runs one command line on the server of a live connection, in a channel of its own, for
// at most 120 s, keeping at most 16,384 bytes of its output (standard output and error
// interleaved). Success only when it exits with status 0; otherwise the kept output,
// trimmed, is the failure text, or "Der Server führt keine Befehle aus." (exec refused),
// or "Der Server antwortet nicht." (time limit), or libssh's text when the channel could
// not be opened or the request not sent.
#include <chrono>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include <velmora/base/error.h>
#include <velmora/ssh/session.h>

namespace velmora::ssh {

struct ExecLimits {
    std::chrono::milliseconds time{120'000};
    std::size_t output = 16'384;
};

// `done` runs once, on the session's owner thread.
void exec_command(const SessionPtr& session, std::string command, std::function<void(ErrorOr<void>)> done,
                  ExecLimits limits = {});

// The same awaited from a coroutine on the runtime, through the session's boundary
// (Session::call_answering). It holds the session and waits on a strand of its own, so any
// runtime coroutine may await it. The await ends with the job's time limit at the latest;
// a session that ended before the command could start answers "Der Server antwortet nicht.".
asio::awaitable<ErrorOr<void>> exec_command_async(SessionPtr session, std::string command, ExecLimits limits = {});

// Waits for the result; never call it on the owner thread or in an Asio handler.
ErrorOr<void> exec_command_wait(const SessionPtr& session, std::string command, ExecLimits limits = {});

}  // namespace velmora::ssh
