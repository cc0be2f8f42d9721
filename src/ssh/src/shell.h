#pragma once
// The interactive shell of a connection: its output pump with flow control and its
// writer. Both run on the session's owner thread as one job; other threads reach them
// through `Shell`, whose calls are queued to the owner, so keystrokes leave in the order
// in which they were handed over.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <velmora/base/error.h>
#include "output_flow.h"
#include <velmora/ssh/session.h>

namespace velmora::ssh {

// Where the pump delivers. Both methods run on the owner thread and must not block.
class ShellSink {
public:
    virtual ~ShellSink() = default;
    // One piece of output, already counted in the flow's `sent`.
    virtual void output(std::span<const std::byte> bytes) = 0;
    // The shell channel has closed (or the server refused the shell) while the session goes
    // on. `ran`: the user's keystrokes reached it; `refused`: the server allows no shell.
    // True when the connection stays without a shell (the sink has told the page); false
    // ends it as a clean `finished(true)`.
    virtual bool shell_ended(bool ran, bool refused) = 0;
    // The shell has ended: `clean` when the server closed the channel, false when the
    // session went away. Called exactly once; nothing is delivered after it.
    virtual void finished(bool clean) = 0;
};

struct ShellState;

class Shell {
public:
    // Opens a session channel with a pseudo-terminal "xterm-256color" of cols x rows and
    // a shell on it. A server's refusal of the pseudo-terminal or the shell is not a
    // failure: a refused shell's channel is closed at once and nothing is ever sent on it
    // (some servers end the whole session over data on it), and the connection goes on
    // without a shell. A refused channel fails with "Failed to open channel ({reason})". Runs on the owner
    // thread while the session is still blocking (before Session::start_loop); the
    // session's timeout option bounds each wait.
    static ErrorOr<std::shared_ptr<Shell>> open(SessionCore& core, std::uint32_t cols, std::uint32_t rows);

    // Starts pumping the output to `sink` with `flow` (call once, after start_loop).
    void start(std::shared_ptr<OutputFlow> flow, std::unique_ptr<ShellSink> sink);

    // Queues `data` behind every earlier write; `done` runs on the owner thread once the
    // last byte was handed to the session, or with the failure text ("Auf dieser
    // Verbindung läuft keine Shell." once the connection goes on without one).
    void write(std::string data, std::function<void(ErrorOr<void>)> done);

    // Sends a window change (no reply requested); `done` runs on the owner thread.
    void resize(std::uint32_t cols, std::uint32_t rows, std::function<void(ErrorOr<void>)> done);

    const SessionPtr& session() const { return session_; }
    void set_session(SessionPtr session) { session_ = std::move(session); }

    explicit Shell(std::shared_ptr<ShellState> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<ShellState> state_;
    SessionPtr session_;
};

using ShellPtr = std::shared_ptr<Shell>;

}  // namespace velmora::ssh
