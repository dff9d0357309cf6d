#pragma once
// A turn given up by a task that loops without suspending.
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <system_error>

#include "corvexa/util/use_op.hpp"

namespace corvexa::util {

// Gives the task's strand up to its other handlers once, then unwinds with asio's
// operation_aborted when the task was cancelled meanwhile. A loop over a stream calls it
// after each message: while messages arrive faster than they are used, the next read
// finds one waiting and never suspends, and without this turn the task would hold its
// strand to the stream's end, so that its deadline's timer or an abort queued there would
// not run until then.
inline asio::awaitable<void> give_up_turn() {
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, util::use_op);
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
}

}  // namespace corvexa::util
