#pragma once
// The awaitable boundary to work that runs on another thread (a session's I/O owner, the
// blocking pool): an Asio initiating function whose operation completes when a Once is
// answered, from whatever thread that happens on.
//
//   auto start = [](Once<Outcome<R>> answer) { post_somewhere([answer] { answer(compute()); }); };
//   auto operation = async_foreign<R>(std::move(start), asio::use_awaitable);
//   Outcome<R> r = co_await std::move(operation);   // named first: see deadline.h
//
// - `start` runs at once, on the initiating thread. It hands the answer on to the other
//   thread; that thread answers with a value. The completion handler always runs through
//   its own associated executor (never on the answering thread).
// - When the answer is dropped unanswered (the work was destroyed unrun, for instance
//   because the owner stopped), the operation completes with CallFailure::ended: an await
//   on work that can no longer run never hangs.
// - The operation supports per-operation cancellation (as used by `with_deadline` and
//   Asio's awaitable operators): on a cancellation signal it completes at once with
//   CallFailure::cancelled, and a later answer of the work is discarded.
// For a completion handler whose executor runs on several threads, use a strand (the
// cancellation signal and the answer may otherwise race on the handler's slot).
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include <velmora/base/once.h>

namespace velmora {

enum class CallFailure {
    cancelled,  // the awaiting side gave up (cancellation signal)
    timed_out,  // the deadline passed first (with_deadline)
    ended,      // the work was dropped unrun, or its owner ended before it answered
};

template <typename T>
using Outcome = std::expected<T, CallFailure>;

namespace detail {

template <typename T, typename Handler>
struct ForeignState : std::enable_shared_from_this<ForeignState<T, Handler>> {
    explicit ForeignState(Handler h)
        : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(*handler))) {}

    // Takes the handler out once; the winner completes it on the handler's executor.
    void complete(Outcome<T> value) {
        std::optional<Handler> h;
        {
            std::lock_guard lock(mutex);
            if (!handler) return;
            h.emplace(std::move(*handler));
            handler.reset();
        }
        auto ex = asio::get_associated_executor(*h);
        auto self = this->shared_from_this();
        asio::post(ex, [self, h = std::move(*h), value = std::move(value)]() mutable {
            // Runs on the handler's executor, where the slot's owner also emits: clearing
            // it here cannot race with a signal.
            self->slot_clear();
            self->work.reset();
            std::move(h)(std::move(value));
        });
    }

    void slot_clear() {
        auto s = slot;
        slot = {};
        if (s.is_connected()) s.clear();
    }

    std::mutex mutex;
    std::optional<Handler> handler;
    asio::cancellation_slot slot;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

}  // namespace detail

template <typename T, typename Start, typename Token>
auto async_foreign(Start start, Token&& token) {
    return asio::async_initiate<Token, void(Outcome<T>)>(
        [](auto handler, Start start) {
            using Handler = std::decay_t<decltype(handler)>;
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto state = std::make_shared<detail::ForeignState<T, Handler>>(std::move(handler));
            if (slot.is_connected()) {
                state->slot = slot;
                std::weak_ptr<detail::ForeignState<T, Handler>> weak = state;
                slot.assign([weak](asio::cancellation_type) {
                    if (auto s = weak.lock()) s->complete(std::unexpected(CallFailure::cancelled));
                });
            }
            Once<Outcome<T>> answer([state](Outcome<T> value) { state->complete(std::move(value)); },
                                    [] { return Outcome<T>(std::unexpected(CallFailure::ended)); });
            start(std::move(answer));
        },
        token, std::move(start));
}

}  // namespace velmora
