/*
 * Runs one command in a channel of its own on an SSH session and reports success, or the command's
 * output as the error. The work is a job that the session steps through opening the channel,
 * requesting the command and reading until the channel closes; libssh callbacks record output,
 * exit status and close along the way. Callers get the result through a callback, an await or a
 * blocking wait. The job frees its channel before it hands the result over.
 */
#include <velmora/ssh/exec.h>

#include <libssh/callbacks.h>

#include <future>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <velmora/base/deadline.h>
#include <velmora/ssh/channel_refusal.h>

#include "velmora/base/utf8.h"
#include <velmora/base/texts.h>

namespace velmora::ssh {

namespace {

constexpr const char* kRefused = texts::kNoCommands.c_str();
constexpr const char* kNoAnswer = texts::kServerNotResponding.c_str();

class ExecJob final : public SessionJob {
public:
    ExecJob(std::string command, std::function<void(ErrorOr<void>)> done, ExecLimits limits)
        : ExecJob(std::move(command), std::move(done), limits, Clock::now() + limits.time) {}
    // With the time limit fixed by the caller (the deadline of its await).
    ExecJob(std::string command, std::function<void(ErrorOr<void>)> done, ExecLimits limits, Clock::time_point deadline)
        : command_(std::move(command)), done_(std::move(done)), limits_(limits), deadline_(deadline) {}

    ~ExecJob() override { release(); }

    // Returns true while the job must be stepped again and false once it has answered. The stages
    // fall through, so one call can go from open to read; on SSH_AGAIN the stage stays and the
    // next step repeats the same libssh call on the same channel.
    bool step(SessionCore& core) override {
        ssh_session s = core.raw();
        if (Clock::now() >= deadline_) return answer(fail(kNoAnswer));
        if (stage_ == Stage::open) {
            if (!channel_) channel_ = ssh_channel_new(s);
            if (!channel_) return answer(fail(ssh_get_error(s)));
            int rc = ssh_channel_open_session(channel_);
            if (rc == SSH_AGAIN) return true;
            if (rc != SSH_OK) return answer(fail(channel_open_error(s)));
            // Installed before the command is requested, so that no output, exit status or close
            // can arrive unseen.
            install_callbacks();
            stage_ = Stage::request;
        }
        if (stage_ == Stage::request) {
            int rc = ssh_channel_request_exec(channel_, command_.c_str());
            if (rc == SSH_AGAIN) return true;
            if (rc != SSH_OK) {
                if (ssh_get_error_code(s) == SSH_REQUEST_DENIED) return answer(fail(kRefused));
                return answer(fail(ssh_get_error(s)));
            }
            // The command gets no input. An account that runs one program for every
            // command (an SFTP server that waits for its client) ends at this EOF instead
            // of holding the channel until the time limit.
            ssh_channel_send_eof(channel_);
            stage_ = Stage::read;
        }
        // Waits for the close and not just for the exit status, since output may still follow the
        // status.
        if (closed_) return answer(outcome());
        return true;
    }

    void session_ended(SessionCore& core) override {
        if (stage_ == Stage::open) {
            answer(fail(ssh_get_error(core.raw())));
        } else {
            answer(outcome());  // the messages ended: a missing exit status unless one came
        }
    }

    // Makes the session step the job at the deadline even if the server sends nothing, so that the
    // time limit takes effect.
    Clock::time_point wake_at() const override { return deadline_; }

private:
    enum class Stage { open, request, read };

    void install_callbacks() {
        // libssh uses the size to tell which callback fields the struct has. It keeps the pointers
        // to callbacks_ and to this job, so both must stay in place until release() removes them.
        callbacks_.size = sizeof callbacks_;
        callbacks_.userdata = this;
        callbacks_.channel_data_function = &ExecJob::on_data;
        callbacks_.channel_exit_status_function = &ExecJob::on_exit_status;
        callbacks_.channel_close_function = &ExecJob::on_close;
        ssh_set_channel_callbacks(channel_, &callbacks_);
    }

    static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int, void* user) {
        auto* self = static_cast<ExecJob*>(user);
        // The inner min keeps the subtraction from going below zero. With a limit of 100 and 90
        // bytes stored, a block of 30 adds 10 bytes, yet all 30 are reported as consumed.
        auto room = self->limits_.output - std::min(self->limits_.output, self->output_.size());
        self->output_.append(static_cast<const char*>(data), std::min<std::size_t>(room, len));
        return static_cast<int>(len);  // the rest is read and dropped
    }
    static void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
        static_cast<ExecJob*>(user)->status_ = status;
    }
    static void on_close(ssh_session, ssh_channel, void* user) { static_cast<ExecJob*>(user)->closed_ = true; }

    // Only an exit status of 0 is success. Another status or none at all fails with the trimmed
    // output, in which normal and error output are mixed in order of arrival.
    ErrorOr<void> outcome() const {
        if (status_ && *status_ == 0) return {};
        return fail(std::string(utf8::trim_space(utf8::lossy(output_))));
    }

    // The exchange empties done_ before the call, so the callback runs at most once. The false
    // goes back through step() and ends the job.
    bool answer(ErrorOr<void> result) {
        release();
        if (auto done = std::exchange(done_, nullptr)) done(std::move(result));
        return false;
    }

    // Callbacks are registered only after the open stage, so only then are they removed, and
    // before the free, so that libssh cannot call into a destroyed job. The null check makes the
    // destructor's second call harmless.
    void release() {
        if (!channel_) return;
        if (stage_ != Stage::open) ssh_remove_channel_callbacks(channel_, &callbacks_);
        ssh_channel_free(channel_);
        channel_ = nullptr;
    }

    std::string command_;
    std::function<void(ErrorOr<void>)> done_;
    ExecLimits limits_;
    Clock::time_point deadline_;
    Stage stage_ = Stage::open;
    ssh_channel channel_ = nullptr;
    ssh_channel_callbacks_struct callbacks_{};
    std::string output_;
    std::optional<int> status_;
    bool closed_ = false;
};

}  // namespace

void exec_command(const SessionPtr& session, std::string command, std::function<void(ErrorOr<void>)> done,
                  ExecLimits limits) {
    // If the session drops the posted function without running it, the last reference to the guard
    // goes and its destructor answers with kNoAnswer. The caller thus hears back even when no job
    // was ever made.
    auto held = std::make_shared<std::function<void(ErrorOr<void>)>>(std::move(done));
    struct Guard {
        std::shared_ptr<std::function<void(ErrorOr<void>)>> held;
        ~Guard() {
            if (held && *held) (*held)(fail(kNoAnswer));
        }
    };
    auto guard = std::make_shared<Guard>();
    guard->held = held;
    session->post([guard, command = std::move(command), limits](SessionCore& core) mutable {
        // Leaves the guard's function empty, so from here on the job alone answers.
        auto done = std::exchange(*guard->held, nullptr);
        // The time limit starts here, when the job is built, and does not include the wait in the
        // session's queue.
        core.add_job(std::make_unique<ExecJob>(std::move(command), std::move(done), limits));
    });
}

asio::awaitable<ErrorOr<void>> exec_command_async(SessionPtr session, std::string command, ExecLimits limits) {
    // The job and the await share one deadline, so both give up at the same instant with
    // the same text.
    const auto deadline = Clock::now() + limits.time;
    auto running = session->call_answering<ErrorOr<void>>(
        [command = std::move(command), limits, deadline](SessionCore& core, Once<Outcome<ErrorOr<void>>> answer) {
            core.add_job(std::make_unique<ExecJob>(
                command, [answer](ErrorOr<void> result) { answer(std::move(result)); }, limits, deadline));
        },
        deadline);
    // On a strand of its own: the answer and the deadline's cancellation may come from
    // two runtime threads at once (see velmora/base/foreign_op.h).
    const auto executor = co_await asio::this_coro::executor;
    auto on_strand = asio::co_spawn(asio::make_strand(executor), std::move(running), asio::use_awaitable);
    auto result = co_await std::move(on_strand);
    if (!result) co_return fail(kNoAnswer);  // the deadline passed, or the session ended first
    co_return std::move(*result);
}

ErrorOr<void> exec_command_wait(const SessionPtr& session, std::string command, ExecLimits limits) {
    // Shared because std::function needs a copyable callable and a promise cannot be copied. The
    // thread that steps the session's jobs must not call this function, or it would wait for
    // itself.
    auto promise = std::make_shared<std::promise<ErrorOr<void>>>();
    auto future = promise->get_future();
    exec_command(
        session, std::move(command), [promise](ErrorOr<void> result) { promise->set_value(std::move(result)); },
        limits);
    return future.get();
}

}  // namespace velmora::ssh
