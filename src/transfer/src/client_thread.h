#pragma once
// A thread of its own for one SFTP session's client. On the runtime's pool, the client's
// strand hands every completion from one thread to the next (the socket's reader, the
// request's waiter, the transfer's coroutine), and each hand-off wakes a thread; on one
// thread of its own they run one after the other without a wake-up. The client's work
// never blocks (local file work goes to the blocking pool), so one thread serves every
// command using the session.
#include <memory>

#include <asio/any_io_executor.hpp>

namespace velmora::transfer {

class ClientThread {
public:
    static std::shared_ptr<ClientThread> start();
    // Lets the thread end: at once when it is idle, else after the handler it is running.
    // Joins it, unless called on the thread itself (the last handle went in a handler).
    ~ClientThread();
    ClientThread(const ClientThread&) = delete;
    ClientThread& operator=(const ClientThread&) = delete;

    asio::any_io_executor executor() const;

private:
    ClientThread();
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velmora::transfer
