#pragma once
// Deadlines: a body raced against a timer.
#include <asio/co_spawn.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <exception>
#include <optional>

#include "corvexa/util/async.hpp"
#include "corvexa/util/asio_compat.hpp"
#include "corvexa/util/use_op.hpp"

namespace corvexa::util {

// Runs `body` under a deadline `d` from now. The body's own result wins whenever the body
// finished before it was cancelled, even if the timer expired at the same moment. On expiry
// the body gets terminal cancellation and is fully unwound (its guards released) before
// Error::timeout(d in whole milliseconds) is returned. Durations too large for the clock,
// Duration::max() included, never fire. A cancelled caller gets cancelled_error() after the
// body has unwound. Runs the body on the caller's executor, which must be a strand (as every
// spawned task's is).
template <class T>
Task<T> with_timeout(Duration d, Task<T> body) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, expiry_after(d));

    std::optional<Result<T>> outcome;
    bool body_won = false;
    auto run_body = [](Task<T> b, std::optional<Result<T>>& out, bool& won) -> asio::awaitable<void> {
        out.emplace(co_await std::move(b));
        // Finishing without having seen cancellation is finishing first.
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        won = state.cancelled() == asio::cancellation_type::none;
    };

    // Built before the co_await: g++ 12 destroys temporaries that a full-expression
    // containing co_await creates before it suspends twice.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, run_body(std::move(body), outcome, body_won), asio_compat::deferred),
        timer.async_wait(asio_compat::deferred));
    auto [order, body_exception, timer_ec] =
        co_await std::move(group).async_wait(asio::experimental::wait_for_one(), util::use_op);
    (void)order;

    if (body_won) co_return std::move(*outcome);
    if (!timer_ec) co_return fail(Error::timeout(d.as_millis_u64()));
    // The timer was cancelled, so either the body ended first or the caller was cancelled.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return fail(cancelled_error());
    if (body_exception) std::rethrow_exception(body_exception);
    co_return std::move(*outcome);
}

}  // namespace corvexa::util
