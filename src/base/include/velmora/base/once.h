#pragma once
// Once<T>: a completion that is answered exactly once. Copies share one state: the first
// call hands its value on, later calls are ignored, and when the last copy is dropped
// unanswered the fallback's value is handed on instead. Work that is destroyed unrun
// (posted to an owner that has stopped, a job dropped at the end of its session) thereby
// still answers its caller. Callable from any thread; the sink runs on the thread that
// answers (or drops the last copy), outside the state's lock.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace velmora {

template <typename T>
class Once {
public:
    using Sink = std::function<void(T)>;
    using Fallback = std::function<T()>;

    Once(Sink sink, Fallback fallback) : state_(std::make_shared<State>(std::move(sink), std::move(fallback))) {}

    void operator()(T value) const { state_->fire(std::move(value)); }
    // True once answered (by a call; the fallback only runs at the end).
    bool done() const { return state_->done(); }

private:
    struct State {
        State(Sink s, Fallback f) : sink(std::move(s)), fallback(std::move(f)) {}
        ~State() {
            if (sink) {
                try {
                    sink(fallback());
                } catch (...) {
                    // A destructor must not throw; the sink's failure is its own to report.
                }
            }
        }
        void fire(T value) {
            Sink s;
            {
                std::lock_guard lock(mutex);
                s = std::exchange(sink, nullptr);
            }
            if (s) s(std::move(value));
        }
        bool done() {
            std::lock_guard lock(mutex);
            return !sink;
        }
        std::mutex mutex;
        Sink sink;
        Fallback fallback;
    };
    std::shared_ptr<State> state_;
};

// Once<void>: the same for a completion without a value.
template <>
class Once<void> {
public:
    explicit Once(std::function<void()> sink)
        : inner_(
              [s = std::move(sink)](bool) {
                  if (s) s();
              },
              [] { return true; }) {}
    void operator()() const { inner_(true); }
    bool done() const { return inner_.done(); }

private:
    Once<bool> inner_;
};

}  // namespace velmora
