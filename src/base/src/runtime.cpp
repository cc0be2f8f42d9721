#include "velmora/base/runtime.h"

#include <pthread.h>

namespace velmora {

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
    if (io_threads == 0) io_threads = 1;
    threads_.reserve(io_threads);
    for (unsigned i = 0; i < io_threads; ++i) {
        threads_.emplace_back([this] {
            ::pthread_setname_np(::pthread_self(), "runtime");  // for profilers and top -H
            // A handler that throws must not end the thread: each task body catches its own
            // exceptions, so anything arriving here is a defect we survive and go on from.
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (...) {
                }
            }
        });
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    request_stop();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    blocking_.stop();
    blocking_.join();
}

}  // namespace velmora
