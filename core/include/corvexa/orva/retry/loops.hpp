#pragma once
// The retry loops of historical requests, over an injected session:
//   snapshot()      -> awaitable yielding the session snapshot for the next attempt
//   refresh(snap)   -> Task<void>: refresh the session that `snap` saw (coalescing is
//                      the session's affair)
//   attempt(snap)   -> Task<T>: one complete, fresh attempt under that snapshot
// The caller holds the request permit around the loop; the envelope starts here. The
// loops never wrap or rename errors: the caller gets the last attempt's error, or the
// failed refresh's. Cancellation of the request stops the loop wherever it is. Each error
// the loop goes on from is recorded in `last_failure` when one is given.
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "corvexa/observability/log.hpp"
#include "corvexa/orva/retry/classify.hpp"
#include "corvexa/orva/retry/last_failure.hpp"
#include "corvexa/orva/retry/steps.hpp"
#include "corvexa/orva/retry/wait.hpp"

namespace corvexa::orva::retry {

namespace detail {

inline Duration elapsed_since(Clock::time_point start) { return Duration::from_chrono(Clock::now() - start); }

// Waits before the next attempt; none when the attempt may follow, else the error that
// ends the request (the cancellation error, or `last` when the envelope ran out).
inline util::Task<void> wait_before_retry(const config::RetryPolicy& policy, std::string_view endpoint,
                                          std::uint32_t attempt, const Error& last, Clock::time_point start) {
    auto sleeping = sleep_for_retry(policy, endpoint, attempt, last, remaining_elapsed_budget(policy, start));
    VoidResult slept = co_await std::move(sleeping);
    if (!slept) co_return slept;
    if (envelope_exceeded(policy, elapsed_since(start))) co_return fail(last);
    co_return Result<void>{};
}

// One attempt under a fresh snapshot: the snapshot (kept for the classification) and
// the attempt's result.
template <class SnapshotFn, class AttemptFn>
auto snapshot_then_attempt(SnapshotFn& snapshot, AttemptFn& attempt)
    -> asio::awaitable<std::pair<typename std::invoke_result_t<SnapshotFn&>::value_type,
                                 typename std::invoke_result_t<AttemptFn&, const typename std::invoke_result_t<SnapshotFn&>::value_type&>::value_type>> {
    auto taking = snapshot();
    auto snap = co_await std::move(taking);
    auto running = attempt(std::as_const(snap));
    auto result = co_await std::move(running);
    co_return std::pair{std::move(snap), std::move(result)};
}

}  // namespace detail

// Buffered requests: retries transient failures within the attempt cap and the
// envelope, refreshes the session once on UNAUTHENTICATED and retries at once.
template <class T, class SnapshotFn, class RefreshFn, class AttemptFn>
util::Task<T> run_unary_retry_loop(SnapshotFn snapshot, RefreshFn refresh, const config::RetryPolicy& policy,
                                   std::string_view endpoint, AttemptFn attempt, LastFailure* last_failure = nullptr) {
    const std::uint32_t cap = attempt_cap(policy);
    const Clock::time_point start = Clock::now();
    bool refreshed = false;
    for (std::uint32_t n = 1;; ++n) {
        auto step = detail::snapshot_then_attempt(snapshot, attempt);
        auto [snap, result] = co_await std::move(step);

        const bool refreshed_before = refreshed;
        auto refresh_this = [&] { return refresh(snap); };
        auto judging = classify_attempt<T>(std::move(result), refresh_this, refreshed, endpoint, last_failure);
        AttemptOutcome<T> outcome = co_await std::move(judging);
        if (auto* done = std::get_if<typename AttemptOutcome<T>::Done>(&outcome.v)) co_return std::move(done->value);
        if (auto* end = std::get_if<typename AttemptOutcome<T>::Terminal>(&outcome.v)) co_return fail(std::move(end->error));

        Error last = std::move(std::get<typename AttemptOutcome<T>::Retry>(outcome.v).error);
        if (last_failure) last_failure->record(last);
        const bool refresh_retry = !refreshed_before && refreshed;
        switch (unary_next_step(n, cap, refresh_retry, envelope_exceeded(policy, detail::elapsed_since(start)))) {
            case NextStep::GiveUp: co_return fail(std::move(last));
            case NextStep::RetryNow: continue;
            case NextStep::WaitThenRetry: break;
        }
        auto waiting = detail::wait_before_retry(policy, endpoint, n, last, start);
        VoidResult go_on = co_await std::move(waiting);
        if (!go_on) co_return fail(std::move(go_on.error()));
    }
}

// Streamed requests: as the buffered loop, but no attempt follows once a row reached
// the handler (`delivered`, set by the attempt), and after a refresh the request
// restarts from chunk zero without a wait and outside the cap and envelope.
template <class SnapshotFn, class RefreshFn, class AttemptFn>
util::Task<void> run_streaming_retry_loop(SnapshotFn snapshot, RefreshFn refresh, const config::RetryPolicy& policy,
                                          std::string_view endpoint, const bool& delivered, AttemptFn attempt,
                                          LastFailure* last_failure = nullptr) {
    using Out = StreamAttemptOutcome;
    const std::uint32_t cap = attempt_cap(policy);
    const Clock::time_point start = Clock::now();
    bool refreshed = false;
    for (std::uint32_t n = 1;; ++n) {
        auto step = detail::snapshot_then_attempt(snapshot, attempt);
        auto [snap, result] = co_await std::move(step);

        auto refresh_this = [&] { return refresh(snap); };
        auto judging = classify_streaming_attempt(std::move(result), refresh_this, refreshed, endpoint, last_failure);
        Out outcome = co_await std::move(judging);
        if (std::holds_alternative<Out::Done>(outcome.v)) co_return Result<void>{};
        if (auto* end = std::get_if<Out::Terminal>(&outcome.v)) co_return fail(std::move(end->error));

        if (auto* restart = std::get_if<Out::Refreshed>(&outcome.v)) {
            if (streaming_refreshed_step(delivered) == NextStep::GiveUp) co_return fail(std::move(restart->error));
            log::warn("corvexa::orva::macros", "session refresh during stream — restarting from chunk zero",
                      {{"endpoint", std::string(endpoint)},
                       {"attempt", std::uint64_t{n}},
                       {"error", restart->error.display()}});
            continue;
        }
        Error last = std::move(std::get<Out::Retry>(outcome.v).error);
        if (last_failure) last_failure->record(last);
        if (streaming_retry_step(n, cap, envelope_exceeded(policy, detail::elapsed_since(start)), delivered) ==
            NextStep::GiveUp)
            co_return fail(std::move(last));
        auto waiting = detail::wait_before_retry(policy, endpoint, n, last, start);
        VoidResult go_on = co_await std::move(waiting);
        if (!go_on) co_return fail(std::move(go_on.error()));
    }
}

}  // namespace corvexa::orva::retry
