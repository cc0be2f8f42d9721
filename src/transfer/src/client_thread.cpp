#include "client_thread.h"

#include <pthread.h>

#include <optional>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace velmora::transfer {

struct ClientThread::State {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::thread thread;
};

ClientThread::ClientThread() : state_(std::make_shared<State>()) {}

std::shared_ptr<ClientThread> ClientThread::start() {
    std::shared_ptr<ClientThread> self(new ClientThread());
    // The thread holds the state too: when the last handle goes on the thread itself, the
    // context lives until its run has returned.
    self->state_->thread = std::thread([state = self->state_] {
        ::pthread_setname_np(::pthread_self(), "sftp-client");  // for profilers and top -H
        state->io.run();
    });
    return self;
}

ClientThread::~ClientThread() {
    state_->work.reset();
    state_->io.stop();
    if (state_->thread.get_id() == std::this_thread::get_id()) {
        state_->thread.detach();
    } else if (state_->thread.joinable()) {
        state_->thread.join();
    }
}

asio::any_io_executor ClientThread::executor() const { return state_->io.get_executor(); }

}  // namespace velmora::transfer
