#pragma once
// Deadlines for awaits on the runtime. `with_deadline` races an awaitable operation against
// a steady timer; when the timer wins the operation is cancelled (it must support
// per-operation cancellation, as async_foreign does) and the result is
// CallFailure::timed_out.
//
// Every wait on a peer has a deadline; which mechanism holds it depends on what waits:
// - One await on the runtime of one operation (work on a session's I/O owner through
//   ssh::Session::call, name resolution, a TCP connect): `with_deadline`. A new await of
//   this kind is written through it.
// - Work on a session's I/O owner thread, which runs libssh and awaits nothing: the
//   blocking stages (handshake, authentication, shell) hand libssh the time that is left
//   as its own time-out; a job of the event loop (a remote command, a ping, a forward
//   request, a tunnel channel's open) keeps its deadline in `wake_at`, so that the loop
//   wakes for it even when no byte arrives.
// - The SFTP client's requests: every request in flight has a timer of its own, counted
//   from when the request went out rather than from when someone starts to wait (a
//   transfer keeps many requests in flight and collects their answers in order). The
//   arrival of the answer fires the same timer, and a late answer finds no entry and is
//   dropped. A `with_deadline` race per request would add a second timer and a parallel
//   group to every packet of the data path. A bound on a group of requests (the links of
//   one listing) is one timer for the group.
// - The loopback host's sockets: one watchdog timer per connection, armed before each
//   await (one deadline may cover several reads, as for a whole request head). When it
//   passes the watchdog closes the socket, which ends whatever read or write is pending;
//   a connection that timed out is never used again, so nothing finer is needed.
// - HTTP through libcurl (updates, feedback, model downloads) runs off the runtime,
//   bounded by curl's own time-outs and, for a model download, by a stall limit that the
//   receiving side keeps.
//
// The await rule (g++ 12). The full-expression around a co_await (the statement or the
// condition it stands in) makes no temporary of an aggregate, a class without
// constructors of its own, that holds a member with a destructor: no lambda whose
// captures have destructors (a string, a shared_ptr, a std::function, a Once), also when
// the parameter it goes to is a std::function (the closure is still a temporary of the
// statement), no `Type{...}` or braced `{...}` argument of such a struct, and no such
// struct as a default argument `= {}` of the awaited call. g++ 12 destroys the members of that temporary
// twice, with the whole object and once more member by member: a double free, or a
// reference dropped twice. Name it in a statement of its own:
//     auto work = [path, session](SessionCore& core) { ... };   // the closure, named
//     auto listing = session->call<Entries>(std::move(work), deadline);
//     auto entries = co_await std::move(listing);
// Temporaries of classes with constructors (std::string, shared_ptr, std::function, the
// awaitable, a call's result) and aggregates whose members all lack destructors (plain
// limits, Attrs) are destroyed correctly and need no name. Naming the awaitable as above
// keeps every temporary out of the awaiting statement, so it is the form to copy.
// tests/base/await_temporaries_test.cpp runs the faulty forms and the correct ones;
// scripts/check-awaits.py, part of `make test`, reports an await of a faulty form.
//
// `on_pool` runs a blocking function on the blocking pool and resumes the awaiting
// coroutine on its own executor with the result (CallFailure::ended when the function
// threw or the pool dropped it unrun).
#include <chrono>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <velmora/base/foreign_op.h>

namespace velmora {

template <typename T>
asio::awaitable<Outcome<T>> with_deadline(asio::awaitable<Outcome<T>> operation,
                                          std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto wait = timer.async_wait(asio::use_awaitable);
    auto race = std::move(operation) || std::move(wait);
    auto result = co_await std::move(race);
    if (result.index() == 0) co_return std::get<0>(std::move(result));
    co_return std::unexpected(CallFailure::timed_out);
}

template <typename Pool, typename F>
auto on_pool(Pool& pool, F fn) -> asio::awaitable<Outcome<decltype(fn())>> {
    using R = decltype(fn());
    auto start = [&pool, fn = std::move(fn)](Once<Outcome<R>> answer) mutable {
        asio::post(pool, [fn = std::move(fn), answer = std::move(answer)]() mutable {
            // An exception must not reach the pool's thread: the answer is then dropped,
            // and the await completes with CallFailure::ended.
            try {
                answer(fn());
            } catch (...) {
            }
        });
    };
    auto operation = async_foreign<R>(std::move(start), asio::use_awaitable);
    co_return co_await std::move(operation);
}

}  // namespace velmora
