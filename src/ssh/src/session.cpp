// The owner thread of one SSH session: a queue of work from other threads, then (after
// start_loop) an ssh_event loop over the session socket and a wake-up eventfd.
#include <velmora/ssh/session.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <velmora/base/fd.h>
#include "disconnect_reason.h"
#include "keepalive_probe.h"

namespace velmora::ssh {

void CloseReason::set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}

std::optional<std::string> CloseReason::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(text_, std::optional<std::string>{});
}

bool CloseReason::has() const {
    std::lock_guard lock(mutex_);
    return text_.has_value();
}

namespace {

// After the keepalive interval without a byte from the server a keepalive request goes
// out; the session is dropped when more than kKeepaliveMax of them stay unanswered.
constexpr int kKeepaliveMax = 2;

}  // namespace

namespace {

struct GlobalOp {
    std::function<int(ssh_session)> attempt;
    std::function<void(int)> done;
};

}  // namespace

struct Session::Impl final : SessionCore {
    ssh_session session = ssh_new();
    std::shared_ptr<CloseReason> reason;
    const Fd wake_owner{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    const int wake_fd = wake_owner.get();

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void(SessionCore&)>> queue;
    bool stopping = false;

    std::atomic<std::thread::id> owner_id{};
    std::atomic<bool> is_ended{false};

    // Owner-thread state.
    bool loop_mode = false;
    ssh_event event = nullptr;
    bool session_in_event = false;
    std::vector<std::unique_ptr<SessionJob>> jobs;
    std::vector<std::unique_ptr<SessionJob>> retired;  // finished, destroyed at a safe point
    std::deque<GlobalOp> globals;
    ssh_counter_struct stream_counter{};
    std::uint64_t last_in_bytes = 0;
    Clock::time_point last_traffic{};
    Clock::time_point next_keepalive_check{};
    int silent_periods = 0;
    Clock::duration keepalive_interval = std::chrono::seconds(15);
    bool keepalive_queued = false;
    // The server answers "keepalive@openssh.com" with SSH_MSG_UNIMPLEMENTED (keepalive_probe.h).
    std::shared_ptr<bool> keepalive_unimplemented = std::make_shared<bool>(false);

    // A job's socket in the poll (watch_fd).
    struct Watch {
        int fd = -1;
        short events = 0;
        std::function<void(short)> on_ready;
        bool registered = false;
    };
    std::map<int, std::unique_ptr<Watch>> watches;

    static int on_watch(socket_t, int revents, void* user) {
        auto* watch = static_cast<Watch*>(user);
        if (watch->on_ready) watch->on_ready(static_cast<short>(revents));
        return 0;
    }

    void register_watch(Watch& watch) {
        if (!event || watch.registered) return;
        if (ssh_event_add_fd(event, watch.fd, watch.events, &Impl::on_watch, &watch) == SSH_OK) watch.registered = true;
    }

    void remove_watch(Watch& watch) {
        if (event && watch.registered) ssh_event_remove_fd(event, watch.fd);
        watch.registered = false;
    }

    ~Impl() override {
        jobs.clear();
        retired.clear();
        for (auto& [fd, watch] : watches) remove_watch(*watch);
        watches.clear();
        if (event) {
            if (session_in_event) ssh_event_remove_session(event, session);
            ssh_event_remove_fd(event, wake_fd);
            ssh_event_free(event);
        }
        if (session) ssh_free(session);
        // libssh does not always close a socket it was handed; close it when the number
        // still names the very socket that was handed over. This is the one raw close of
        // the program: the socket was given up to libssh, which may have closed it already,
        // so no Fd owns it any more, and only the identity check makes the close safe.
        struct stat now {};
        if (adopted_fd >= 0 && ::fstat(adopted_fd, &now) == 0 && now.st_ino == adopted_ino && now.st_dev == adopted_dev)
            ::close(adopted_fd);
    }

    // A duplicate of the adopted socket while the owner works in blocking mode: shutting
    // it down ends the owner's blocking libssh call at once. Being our own descriptor, its
    // number cannot come to name another socket while we hold it.
    std::mutex interrupt_mutex;
    Fd interrupt_fd;

    void interrupt() {
        std::lock_guard lock(interrupt_mutex);
        if (interrupt_fd) ::shutdown(interrupt_fd.get(), SHUT_RDWR);
    }

    void end_interruptible() {
        std::lock_guard lock(interrupt_mutex);
        interrupt_fd.reset();
    }

    void wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
        cv.notify_all();
    }

    int adopted_fd = -1;
    ino_t adopted_ino = 0;
    dev_t adopted_dev = 0;

    // SessionCore
    ssh_session raw() override { return session; }
    void adopt_socket(int fd) override {
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            adopted_fd = fd;
            adopted_ino = st.st_ino;
            adopted_dev = st.st_dev;
        }
        {
            std::lock_guard lock(interrupt_mutex);
            if (!interrupt_fd) interrupt_fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        }
        socket_t sock = fd;
        ssh_options_set(session, SSH_OPTIONS_FD, &sock);
    }
    bool ended() const override { return is_ended.load(); }
    void add_job(std::unique_ptr<SessionJob> job) override {
        if (ended()) {
            job->session_ended(*this);
            return;
        }
        jobs.push_back(std::move(job));
    }
    void global_request(std::function<int(ssh_session)> attempt, std::function<void(int)> done) override {
        if (ended()) {
            done(SSH_ERROR);
            return;
        }
        globals.push_back({std::move(attempt), std::move(done)});
    }
    void probe(std::function<void(bool)> done) override {
        auto probe = std::make_shared<KeepaliveProbe>(&stream_counter, keepalive_unimplemented);
        global_request([probe](ssh_session s) { return probe->attempt(s); },
                       [this, probe, done = std::move(done)](int rc) {
                           if (done) done(!ended() && probe->answered(session, rc));
                       });
    }
    void watch_fd(int fd, short events, std::function<void(short)> on_ready) override {
        auto& slot = watches[fd];
        if (slot) remove_watch(*slot);
        slot = std::make_unique<Watch>(Watch{fd, events, std::move(on_ready), false});
        register_watch(*slot);
    }
    void unwatch_fd(int fd) override {
        auto it = watches.find(fd);
        if (it == watches.end()) return;
        remove_watch(*it->second);
        watches.erase(it);
    }
    // libssh frees every channel of a session in ssh_disconnect, so the jobs release
    // theirs first (mark_ended) and the session is ended after that.
    void disconnect() override {
        const bool was_ended = ended();
        mark_ended(false);
        if (was_ended) return;
        // libssh writes a packet at once only after a poll round found the socket
        // writable, and ssh_disconnect closes the socket right after queueing its message;
        // so flush what the released channels queued and let one round mark the socket
        // writable first.
        if (event && session_in_event) {
            for (int round = 0; round < 20; ++round) {
                ssh_event_dopoll(event, 50);
                if (!(ssh_get_poll_flags(session) & SSH_WRITE_PENDING)) break;
            }
            ssh_event_dopoll(event, 50);
        }
        // libssh 0.10 replaces an empty description with "Bye Bye"; one space is the
        // shortest description it sends as given.
        ssh_session_set_disconnect_message(session, " ");
        ssh_disconnect(session);
    }
    std::uint64_t bytes_received() const override { return stream_counter.in_bytes; }
    void drop(std::string why) override {
        if (ended()) return;
        reason->set(std::move(why));
        mark_ended(false);
        ssh_silent_disconnect(session);
    }

    // Records the end of the session once; `from_library` takes the reason from libssh.
    void mark_ended(bool from_library) {
        if (is_ended.exchange(true)) return;
        if (from_library && !reason->has()) reason->set(disconnect_reason_text(ssh_get_error(session)));
        auto finishing = std::move(jobs);
        jobs.clear();
        for (auto& job : finishing) job->session_ended(*this);
        for (auto& job : finishing) retired.push_back(std::move(job));
        auto pending = std::move(globals);
        globals.clear();
        for (auto& op : pending) op.done(SSH_ERROR);
    }

    bool session_gone() {
        if (!ssh_is_connected(session)) return true;
        return (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
    }

    bool take_queue(std::deque<std::function<void(SessionCore&)>>& out, bool wait) {
        std::unique_lock lock(mutex);
        if (wait) cv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) return false;
        out.swap(queue);
        return true;
    }

    void run_queue(std::deque<std::function<void(SessionCore&)>>& items) {
        while (!items.empty()) {
            auto work = std::move(items.front());
            items.pop_front();
            work(*this);
        }
    }

    void enter_loop_mode() {
        end_interruptible();
        loop_mode = true;
        ssh_set_blocking(session, 0);
        ssh_set_counters(session, &stream_counter, nullptr);
        event = ssh_event_new();
        ssh_event_add_fd(event, wake_fd, POLLIN, &Impl::on_wake, this);
        if (ssh_event_add_session(event, session) == SSH_OK) session_in_event = true;
        for (auto& [fd, watch] : watches) register_watch(*watch);
        last_traffic = Clock::now();
        next_keepalive_check = last_traffic + keepalive_interval;
    }

    static int on_wake(socket_t fd, int, void*) {
        std::uint64_t value;
        while (::read(fd, &value, sizeof value) > 0) {
        }
        return 0;
    }

    void drive_globals() {
        while (!globals.empty() && !ended()) {
            auto& op = globals.front();
            int rc = op.attempt(session);
            if (rc == SSH_AGAIN) return;
            auto done = std::move(op.done);
            globals.pop_front();
            done(rc);
        }
    }

    void keepalive(Clock::time_point now) {
        if (stream_counter.in_bytes != last_in_bytes) {
            last_in_bytes = stream_counter.in_bytes;
            last_traffic = now;
            silent_periods = 0;
            next_keepalive_check = now + keepalive_interval;
            return;
        }
        if (now < next_keepalive_check) return;
        next_keepalive_check = now + keepalive_interval;
        if (++silent_periods > kKeepaliveMax) {
            drop(keepalive_timeout_text(std::chrono::duration_cast<std::chrono::seconds>(now - last_traffic).count()));
            return;
        }
        if (keepalive_queued) return;
        keepalive_queued = true;
        probe([this](bool) { keepalive_queued = false; });
    }

    int poll_timeout(Clock::time_point now) const {
        auto wake = std::min(now + std::chrono::seconds(1), next_keepalive_check);
        for (auto& job : jobs) wake = std::min(wake, job->wake_at());
        if (wake <= now) return 0;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        return static_cast<int>(ms);
    }

    void loop_round() {
        retired.clear();
        auto now = Clock::now();
        // Bytes a job reads from the server during the steps (its libssh calls poll the
        // session socket too) may carry data for a job stepped before it; that data is
        // already off the socket, so the next poll must not wait for it.
        const auto received_before = stream_counter.in_bytes;
        if (!ended()) {
            if (session_gone()) {
                mark_ended(true);
            } else {
                keepalive(now);
                drive_globals();
                for (std::size_t i = 0; i < jobs.size();) {
                    bool more = jobs[i]->step(*this);
                    if (ended()) break;  // mark_ended has retired every job
                    if (more) {
                        ++i;
                    } else {
                        retired.push_back(std::move(jobs[i]));
                        jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(i));
                    }
                }
                if (!ended() && session_gone()) mark_ended(true);
            }
        }
        // Finished jobs go now, not after the next poll: a job's destructor may close a
        // socket (a refused tunnel connection) whose peer waits for exactly that.
        retired.clear();
        {
            std::lock_guard lock(mutex);
            if (stopping || !queue.empty()) return;
        }
        int timeout = ended() ? 1000 : poll_timeout(Clock::now());
        if (stream_counter.in_bytes != received_before) timeout = 0;
        if (ended()) {
            pollfd p{wake_fd, POLLIN, 0};
            if (::poll(&p, 1, timeout) > 0) on_wake(wake_fd, 0, nullptr);
        } else {
            ssh_event_dopoll(event, timeout);
        }
    }

    void run() {
        owner_id = std::this_thread::get_id();
        ::pthread_setname_np(::pthread_self(), "ssh-session");  // for profilers and top -H
        std::deque<std::function<void(SessionCore&)>> items;
        while (true) {
            if (!take_queue(items, !loop_mode)) break;
            run_queue(items);
            if (loop_mode) loop_round();
        }
        // Stopping: work that never ran is dropped (its callers get their fallback).
        {
            std::lock_guard lock(mutex);
            items.swap(queue);
        }
        items.clear();
        if (!ended()) mark_ended(false);
        retired.clear();
    }
};

Session::Session(std::shared_ptr<CloseReason> close_reason)
    : impl_(std::make_shared<Impl>()), close_reason_(std::move(close_reason)) {
    impl_->reason = close_reason_;
}

std::shared_ptr<Session> Session::create(std::shared_ptr<CloseReason> close_reason) {
    if (!close_reason) close_reason = std::make_shared<CloseReason>();
    std::shared_ptr<Session> session(new Session(std::move(close_reason)));
    session->thread_ = std::thread([impl = session->impl_] { impl->run(); });
    return session;
}

Session::~Session() {
    impl_->interrupt();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // the last handle went on the owner itself; it ends on its own
    } else {
        thread_.join();
    }
}

void Session::post(std::function<void(SessionCore&)> work) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) return;
        impl_->queue.push_back(std::move(work));
    }
    impl_->wake();
}

void Session::start_loop(std::chrono::milliseconds keepalive_interval) {
    post([impl = impl_.get(), keepalive_interval](SessionCore&) {
        impl->keepalive_interval = keepalive_interval;
        impl->enter_loop_mode();
    });
}

bool Session::on_owner() const { return impl_->owner_id.load() == std::this_thread::get_id(); }

void Session::interrupt() { impl_->interrupt(); }

bool Session::ended() const { return impl_->is_ended.load(); }

}  // namespace velmora::ssh
