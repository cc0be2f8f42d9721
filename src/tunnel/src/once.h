#pragma once
// A completion that runs exactly once: when called, or with a fallback value when the
// last copy is dropped uncalled (work posted to a session whose owner has stopped is
// destroyed unrun, and its caller must still get an answer).
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace velmora::tunnel {

template <typename T>
class Once {
public:
    Once(std::function<void(T)> fn, std::function<T()> fallback)
        : state_(std::make_shared<State>(std::move(fn), std::move(fallback))) {}
    void operator()(T value) const { state_->fire(std::move(value)); }
    bool done() const { return state_->done(); }

private:
    struct State {
        State(std::function<void(T)> f, std::function<T()> fb) : fn(std::move(f)), fallback(std::move(fb)) {}
        ~State() {
            if (fn) fn(fallback());
        }
        void fire(T value) {
            std::function<void(T)> f;
            {
                std::lock_guard lock(mutex);
                f = std::exchange(fn, nullptr);
            }
            if (f) f(std::move(value));
        }
        bool done() {
            std::lock_guard lock(mutex);
            return !fn;
        }
        std::mutex mutex;
        std::function<void(T)> fn;
        std::function<T()> fallback;
    };
    std::shared_ptr<State> state_;
};

}  // namespace velmora::tunnel
