/*
 * Carries out commands on a connection found by its id, passing the work to its shell, output flow
 * or session and reporting through a callback. For write, resize and ping an unknown id is
 * answered with the lookup's error at once, on the calling thread. A ping becomes a job on the
 * session that waits for a probe's answer. A disconnect takes the connection out of the table,
 * stops its attached objects and only then posts the session's end.
 */
#include <velmora/ssh/commands.h>

#include <memory>
#include <vector>

#include <velmora/base/once.h>
#include "output_flow.h"
#include <velmora/ssh/session.h>
#include "shell.h"
#include <velmora/base/texts.h>

namespace velmora::ssh {

namespace {

constexpr auto kPingLimit = std::chrono::seconds(5);
constexpr const char* kNoAnswer = texts::kNoAnswer.c_str();

class PingJob final : public SessionJob {
public:
    // Written by the probe's callback and read by the job. Shared ownership lets an answer that
    // arrives after the job has given up still land in live memory.
    struct Shared {
        bool answered = false;
        bool ok = false;
        Clock::time_point at{};
    };

    PingJob(std::shared_ptr<Shared> shared, Clock::time_point start, std::function<void(ErrorOr<std::uint32_t>)> done)
        : shared_(std::move(shared)), start_(start), done_(std::move(done)) {}

    bool step(SessionCore&) override {
        // Checked before the limit, so an answer already recorded counts even when this step runs
        // late.
        if (shared_->answered) {
            if (!shared_->ok) return answer(fail(kNoAnswer));
            // Measured to the moment the callback ran, not to this step; fractions are cut, so
            // 12.9 ms is reported as 12.
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(shared_->at - start_);
            return answer(static_cast<std::uint32_t>(ms.count()));
        }
        if (Clock::now() >= start_ + kPingLimit) return answer(fail(kNoAnswer));
        return true;
    }
    void session_ended(SessionCore&) override { answer(fail(kNoAnswer)); }
    Clock::time_point wake_at() const override { return start_ + kPingLimit; }

private:
    // Emptying done_ before the call means a second ending, such as session_ended after a timeout,
    // calls nothing.
    bool answer(ErrorOr<std::uint32_t> result) {
        if (auto done = std::exchange(done_, nullptr)) done(std::move(result));
        return false;
    }
    std::shared_ptr<Shared> shared_;
    Clock::time_point start_;
    std::function<void(ErrorOr<std::uint32_t>)> done_;
};

// Stops the attached objects one after the other, from `index` on, then runs `then`.
void stop_next(std::shared_ptr<std::vector<std::shared_ptr<Attachment>>> attached, std::size_t index,
               std::function<void()> then) {
    if (index >= attached->size()) {
        then();
        return;
    }
    auto& object = (*attached)[index];
    // The next object is stopped only from this one's callback, so each must call back for `then`
    // to be reached.
    object->stop(
        [attached, index, then = std::move(then)]() mutable { stop_next(attached, index + 1, std::move(then)); });
}

}  // namespace

void ssh_write(const ConnectionTable& table, std::uint32_t id, std::string data, DoneVoid done) {
    auto connection = connection_by_id(table, id);
    if (!connection) return done(std::unexpected(connection.error()));
    (*connection)->shell->write(std::move(data), std::move(done));
}

void ssh_resize(const ConnectionTable& table, std::uint32_t id, std::uint32_t cols, std::uint32_t rows, DoneVoid done) {
    auto connection = connection_by_id(table, id);
    if (!connection) return done(std::unexpected(connection.error()));
    (*connection)->shell->resize(cols, rows, std::move(done));
}

void ssh_ping(const ConnectionTable& table, std::uint32_t id, std::function<void(ErrorOr<std::uint32_t>)> done) {
    auto connection = connection_by_id(table, id);
    if (!connection) return done(std::unexpected(connection.error()));
    // Taken before posting, so the result and the five-second limit include the wait for the
    // session to run the task.
    const auto start = Clock::now();
    // The task and the fallback share this cell; whichever takes the callback leaves null behind,
    // so the other has nothing to call.
    auto answer = std::make_shared<std::function<void(ErrorOr<std::uint32_t>)>>(std::move(done));
    Once<void> unanswered([answer] {
        if (auto f = std::exchange(*answer, nullptr)) f(fail(kNoAnswer));
    });
    (*connection)->session->post([answer, unanswered, start](SessionCore& core) {
        auto shared = std::make_shared<PingJob::Shared>();
        core.probe([shared](bool answered) {
            shared->answered = true;
            shared->ok = answered;
            shared->at = Clock::now();
        });
        auto done = std::exchange(*answer, nullptr);
        core.add_job(std::make_unique<PingJob>(shared, start, std::move(done)));
    });
}

void ssh_ack(const ConnectionTable& table, std::uint32_t id, std::uint64_t bytes) {
    // An acknowledgement for an id not in the table is dropped silently.
    if (auto connection = table.find(id)) connection->flow->acknowledge(bytes);
}

void ssh_disconnect(ConnectionTable& table, std::uint32_t id, std::function<void()> done) {
    // Removed first, so later lookups of the id miss while the teardown runs, and a repeated
    // disconnect just reports done.
    auto connection = table.remove(id);
    if (!connection) return done();
    close_connection(std::move(connection), std::move(done));
}

void close_connection(ConnectionPtr connection, std::function<void()> done) {
    Once<void> finished(std::move(done));
    auto attached = std::make_shared<std::vector<std::shared_ptr<Attachment>>>(connection->attached.all());
    stop_next(attached, 0, [connection = std::move(connection), finished]() mutable {
        // A handle of its own, since `connection` is moved into the task given to this session.
        auto session = connection->session;
        // The connection stays alive until its owner has sent the disconnect. The teardown's
        // handle on it is let go before `finished` runs: when that was the last one, what the
        // connection holds has ended by then (its SFTP sessions post their end to strands of
        // the caller's runtime, which the caller may end as soon as it hears of it).
        session->post([connection = std::move(connection), finished](SessionCore& core) mutable {
            core.disconnect();
            connection.reset();
            finished();
        });
    });
}

}  // namespace velmora::ssh
