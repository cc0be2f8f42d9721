#pragma once
// The one way a task-kind command body hands a coroutine to the runtime and answers its
// call from the coroutine's result.
#include <exception>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include "commands.h"

namespace velmora::app::commands {

// Starts `task` on the runtime and answers the call with its result: a failure rejects it
// with its text, a success goes to `answer`. An escaping exception is recorded and fails
// the call like any other body's.
template <typename T, typename Answer>
void run_task(Call& call, asio::awaitable<ErrorOr<T>> task, Answer answer) {
    asio::co_spawn(call.runtime().io(), std::move(task),
                   [keep = call.shared_from_this(), answer](std::exception_ptr e, ErrorOr<T> result) mutable {
                       run_guarded(*keep, [&](Call& c) {
                           if (e) std::rethrow_exception(e);
                           if (!result) return c.reject(result.error());
                           answer(c, std::move(result));
                       });
                   });
}

}  // namespace velmora::app::commands
