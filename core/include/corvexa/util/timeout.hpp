#pragma once
// Deadlines: a body raced against a timer.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <exception>
#include <memory>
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
namespace detail {

// What ends a body under a deadline early: the deadline's expiry, or the caller's own
// cancellation, passed on.
struct TimeoutRace {
    asio::cancellation_signal body_stop;
    bool expired = false;
};

}  // namespace detail

template <class T>
Task<T> with_timeout(Duration d, Task<T> body) {
    auto ex = co_await asio::this_coro::executor;
    // The timer's handler and the caller's cancellation reach the race through this, not the
    // frame: the handler may run after the frame has gone (with operation_aborted).
    auto race = std::make_shared<detail::TimeoutRace>();
    asio::steady_timer timer(ex, expiry_after(d));
    // Each step that can fail for want of memory is taken before the body starts, where a
    // failure throws with nothing running: a race asio would launch as one group (the timer,
    // then the body) could start the one and not the other, and then wait for ever.
    timer.async_wait(asio::bind_executor(ex, [race](asio::error_code ec) {
        if (ec) return;
        race->expired = true;
        race->body_stop.emit(asio::cancellation_type::terminal);
    }));
    asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot caller_slot = caller.slot();
    if (caller_slot.is_connected()) {
        caller_slot.assign([race](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) race->body_stop.emit(type);
        });
    }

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
    auto token = asio::bind_cancellation_slot(race->body_stop.slot(), asio_compat::as_tuple(util::use_op));
    auto [body_exception] = co_await asio::co_spawn(ex, run_body(std::move(body), outcome, body_won), token);
    timer.cancel();
    if (caller_slot.is_connected()) caller_slot.clear();

    if (body_won) co_return std::move(*outcome);
    if (race->expired) co_return fail(Error::timeout(d.as_millis_u64()));
    // The timer was cancelled, so either the body ended first or the caller was cancelled.
    if (caller.cancelled() != asio::cancellation_type::none) co_return fail(cancelled_error());
    if (body_exception) std::rethrow_exception(body_exception);
    co_return std::move(*outcome);
}

}  // namespace corvexa::util
