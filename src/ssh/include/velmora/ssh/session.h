#pragma once
// One SSH session and its one I/O owner. libssh is not thread-safe per session, so every
// libssh call of a session happens on the session's own thread. Other threads hand work
// to it through a queue (`post`), or await it from a coroutine on the runtime (`call`,
// `call_answering`). Until `start_loop` the owner runs the posted work one item after the
// other (the blocking connect, authenticate and shell-open steps); from `start_loop` on,
// the session is non-blocking and the owner runs an ssh_event loop that drives the
// registered jobs (the shell pump and writer, remote commands, tunnel relays), the
// serialised global requests and the keepalive timer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <libssh/libssh.h>

#include <velmora/base/deadline.h>
#include <velmora/base/foreign_op.h>
#include <velmora/base/once.h>

namespace velmora::ssh {

using Clock = std::chrono::steady_clock;

class SessionCore;

// Work driven by the owner's event loop. All methods run on the owner thread.
class SessionJob {
public:
    virtual ~SessionJob() = default;
    // Advances the job after every poll round; false when it is finished (it is dropped).
    virtual bool step(SessionCore& core) = 0;
    // The session has ended (or is being stopped): finish now; the job is dropped after.
    virtual void session_ended(SessionCore& core) = 0;
    // The latest instant at which `step` must run again even without I/O.
    virtual Clock::time_point wake_at() const { return Clock::time_point::max(); }
};

// What the owner exposes to jobs and posted work (owner thread only).
class SessionCore {
public:
    virtual ~SessionCore() = default;
    virtual ssh_session raw() = 0;
    // Hands a connected socket to the session (SSH_OPTIONS_FD); the session closes it.
    virtual void adopt_socket(int fd) = 0;
    // True once the session has ended (server gone, keepalive limit, disconnect).
    virtual bool ended() const = 0;
    virtual void add_job(std::unique_ptr<SessionJob> job) = 0;
    // Queues one global request; requests run one at a time (libssh has one slot for
    // them). `attempt` is called until it returns something other than SSH_AGAIN; `done`
    // gets that result (also SSH_ERROR when the session ends first).
    virtual void global_request(std::function<int(ssh_session)> attempt, std::function<void(int rc)> done) = 0;
    // Queues a liveness probe (a "keepalive@openssh.com" global request with want-reply)
    // in the same line; `answered` is true when the server answered it, with success or
    // refusal alike, and false when the session ended first.
    virtual void probe(std::function<void(bool answered)> done) = 0;
    // Ends the session with an SSH disconnect (reason 11, a one-space description: libssh sends no empty one).
    virtual void disconnect() = 0;
    // Adds a socket of a job to the loop's poll: `on_ready` gets the returned events after
    // a poll round that found any of `events` (POLLIN, POLLOUT) on it; it must only note
    // them, the job acts in `step`. Calling it again for the same fd replaces the entry.
    // A job removes its sockets (unwatch_fd) before it closes them.
    virtual void watch_fd(int fd, short events, std::function<void(short revents)> on_ready) = 0;
    virtual void unwatch_fd(int fd) = 0;
    // Ends the session without a message and records `why` as its close reason.
    virtual void drop(std::string why) = 0;
    // Bytes read from the server's socket since the loop started. A job tells by it
    // whether a libssh call of its own read from the socket (libssh reads at most 4 KiB
    // per poll, so a packet can take several).
    virtual std::uint64_t bytes_received() const = 0;
};

// The connection's close reason: a locked, optional text written when the session ends
// and taken by the shell pump when it finishes.
class CloseReason {
public:
    void set(std::string text);
    std::optional<std::string> take();
    bool has() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
};

class Session {
public:
    // Creates the session (no options set) and starts its owner thread.
    static std::shared_ptr<Session> create(std::shared_ptr<CloseReason> close_reason);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs `work` on the owner thread. Work posted after the owner stopped is dropped
    // (the function object is destroyed without being called).
    void post(std::function<void(SessionCore&)> work);

    // The awaitable boundary. A coroutine on the runtime posts `work` to the owner and
    // awaits its result; the runtime thread is free meanwhile. The await completes
    //  - with the work's result once it ran;
    //  - with CallFailure::timed_out when `deadline` passes first (the work may still run
    //    later; its result is then discarded, so work must leave the session consistent
    //    on its own; blocking-stage work bounds itself with the same deadline);
    //  - with CallFailure::ended, without running the work, when the session has ended or
    //    its owner stopped before the work ran.
    // Never hangs: every path answers exactly once. Await it from a strand (a coroutine
    // spawned on asio::make_strand(io)), hold the SessionPtr until the await completes,
    // and name the awaitable before awaiting it (GCC 12, see velmora/base/deadline.h):
    //   auto listing = session->call<Entries>([=](SessionCore& core) { ... }, deadline);
    //   Outcome<Entries> r = co_await std::move(listing);
    template <typename R>
    asio::awaitable<Outcome<R>> call(std::function<R(SessionCore&)> work, Clock::time_point deadline) {
        return call_answering<R>(
            [work = std::move(work)](SessionCore& core, Once<Outcome<R>> answer) { answer(work(core)); }, deadline);
    }

    // The same for work that answers later, from the owner thread: `work` gets the answer
    // and hands it on (typically to a job it adds). An answer that is dropped unanswered
    // (the job was dropped at the end of the session) completes the await with
    // CallFailure::ended.
    template <typename R>
    asio::awaitable<Outcome<R>> call_answering(std::function<void(SessionCore&, Once<Outcome<R>>)> work,
                                               Clock::time_point deadline) {
        auto operation = async_foreign<R>(
            [this, work = std::move(work)](Once<Outcome<R>> answer) mutable {
                post([work = std::move(work), answer = std::move(answer)](SessionCore& core) mutable {
                    if (core.ended()) return;  // the answer is dropped: CallFailure::ended
                    work(core, std::move(answer));
                });
            },
            asio::use_awaitable);
        return with_deadline<R>(std::move(operation), deadline);
    }

    // Switches to non-blocking mode and starts the event loop (call once, after the
    // shell has opened). After `keepalive_interval` without traffic from the server a
    // keepalive request goes out; the session is dropped when more than two in a row stay
    // unanswered.
    void start_loop(std::chrono::milliseconds keepalive_interval = std::chrono::seconds(15));

    // True when the calling thread is this session's owner.
    bool on_owner() const;
    // True once the session has ended.
    bool ended() const;

    // Makes blocking-stage work of the owner (connect, authentication, shell open) fail
    // at once by shutting the socket down; a no-op once the loop runs. Thread-safe. The
    // destructor calls it, so dropping a session whose connect was abandoned never waits
    // for the server.
    void interrupt();

    const std::shared_ptr<CloseReason>& close_reason() const { return close_reason_; }

    // The runtime's executor, for work of the session's jobs that belongs on the runtime
    // (a relay's connect to its target). Set once, before the loop starts.
    void set_executor(asio::any_io_executor executor) { executor_ = std::move(executor); }
    const asio::any_io_executor& executor() const { return executor_; }

private:
    struct Impl;
    explicit Session(std::shared_ptr<CloseReason> close_reason);
    std::shared_ptr<Impl> impl_;
    std::shared_ptr<CloseReason> close_reason_;
    asio::any_io_executor executor_;
    std::thread thread_;
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace velmora::ssh
