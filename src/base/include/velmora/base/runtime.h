#pragma once
// The asynchronous runtime: one io_context run by a small pool of threads for tasks and
// network I/O, and a separate blocking pool for work that may block (file I/O, hashing,
// PNG encoding, model loading, HTTP). Nothing that blocks may run on the io_context.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/executor_work_guard.hpp>

namespace velmora {

class Runtime {
public:
    // io_threads: threads running the io_context; blocking_threads: size of the blocking pool.
    Runtime(unsigned io_threads, unsigned blocking_threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::thread_pool& blocking() { return blocking_; }

    // The program is ending: work that runs long on the blocking pool checks this between
    // its steps and gives up; jobs not yet started are not run. Callable from any thread.
    void request_stop() { stop_requested_.store(true); }
    bool stop_requested() const { return stop_requested_.load(); }

    // Stops the io_context and joins every thread; called by the destructor. A job still
    // running on the blocking pool is waited for.
    void shutdown();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
    std::atomic<bool> stop_requested_{false};
};

}  // namespace velmora
