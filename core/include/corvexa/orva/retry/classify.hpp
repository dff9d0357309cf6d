#pragma once
// Judging one failed attempt of a historical request: retry it, end the request, or
// refresh the session once and go on. Transient server answers (DEADLINE_EXCEEDED,
// RESOURCE_EXHAUSTED, UNAVAILABLE) and refused or closed connections are retried; the
// first UNAUTHENTICATED of a request asks for a session refresh; cancellation of the
// request stops it; everything else ends the request with its error.
#include <string_view>
#include <utility>
#include <variant>

#include "corvexa/error.hpp"
#include "corvexa/orva/retry/last_failure.hpp"
#include "corvexa/util/async.hpp"

namespace corvexa::orva::retry {

enum class Verdict : std::uint8_t {
    Retry,     // transient: retry within the attempt cap and the envelope
    Refresh,   // first UNAUTHENTICATED of the request: refresh the session, then go on
    Terminal,  // the request ends with this error
    Stop,      // the request was cancelled: end it, never retry
};

// Pure: the verdict for `error` given whether this request has refreshed its session.
Verdict judge_failure(const Error& error, bool refreshed) noexcept;

// judge_failure, counting a Retry or Terminal verdict in corvexa.grpc.errors with the
// label endpoint. A Refresh is not counted (its outcome decides), nor is a Stop.
Verdict classify_failure(const Error& error, bool refreshed, std::string_view endpoint);

// The judgement of a buffered attempt.
template <class T>
struct AttemptOutcome {
    struct Done { T value; };
    struct Retry { Error error; };
    struct Terminal { Error error; };
    std::variant<Done, Retry, Terminal> v;
};

// The judgement of a streamed attempt. Refreshed: the session was just refreshed after
// UNAUTHENTICATED; the request may restart from chunk zero unless rows were delivered.
struct StreamAttemptOutcome {
    struct Done {};
    struct Refreshed { Error error; };
    struct Retry { Error error; };
    struct Terminal { Error error; };
    std::variant<Done, Refreshed, Retry, Terminal> v;
};

namespace detail {

// Runs the refresh of a Refresh verdict: none on success (and `refreshed` is set), else
// the refresh's error, which replaces the attempt's.
template <class Refresh>
asio::awaitable<std::optional<Error>> run_refresh(Refresh& refresh, bool& refreshed) {
    auto op = refresh();
    VoidResult done = co_await std::move(op);
    if (!done) co_return std::move(done.error());
    refreshed = true;
    co_return std::nullopt;
}

}  // namespace detail

// Judges a buffered attempt. `refresh` is called with no argument and returns a
// Task<void>: the session refresh for the snapshot the attempt used (refreshes of one
// generation coalesce in the session). After a successful refresh the outcome is Retry
// with the UNAUTHENTICATED error and `refreshed` is true; a failed refresh is Terminal
// with the refresh's error. Name the refresh callable before awaiting this. The
// UNAUTHENTICATED error goes into `last_failure` before the refresh starts: a deadline
// that ends the request during the login must still say what the attempt failed with.
template <class T, class Refresh>
asio::awaitable<AttemptOutcome<T>> classify_attempt(Result<T> result, Refresh& refresh, bool& refreshed,
                                                    std::string_view endpoint, LastFailure* last_failure = nullptr) {
    using Out = AttemptOutcome<T>;
    if (result) co_return Out{typename Out::Done{std::move(*result)}};
    Error error = std::move(result.error());
    switch (classify_failure(error, refreshed, endpoint)) {
        case Verdict::Retry: co_return Out{typename Out::Retry{std::move(error)}};
        case Verdict::Terminal:
        case Verdict::Stop: co_return Out{typename Out::Terminal{std::move(error)}};
        case Verdict::Refresh: break;
    }
    if (last_failure) last_failure->record(error);
    auto refreshing = detail::run_refresh(refresh, refreshed);
    std::optional<Error> refresh_failed = co_await std::move(refreshing);
    if (refresh_failed) co_return Out{typename Out::Terminal{std::move(*refresh_failed)}};
    co_return Out{typename Out::Retry{std::move(error)}};
}

// Judges a streamed attempt; as classify_attempt, but a successful refresh gives
// Refreshed.
template <class Refresh>
asio::awaitable<StreamAttemptOutcome> classify_streaming_attempt(VoidResult result, Refresh& refresh, bool& refreshed,
                                                                 std::string_view endpoint,
                                                                 LastFailure* last_failure = nullptr) {
    using Out = StreamAttemptOutcome;
    if (result) co_return Out{Out::Done{}};
    Error error = std::move(result.error());
    switch (classify_failure(error, refreshed, endpoint)) {
        case Verdict::Retry: co_return Out{Out::Retry{std::move(error)}};
        case Verdict::Terminal:
        case Verdict::Stop: co_return Out{Out::Terminal{std::move(error)}};
        case Verdict::Refresh: break;
    }
    if (last_failure) last_failure->record(error);
    auto refreshing = detail::run_refresh(refresh, refreshed);
    std::optional<Error> refresh_failed = co_await std::move(refreshing);
    if (refresh_failed) co_return Out{Out::Terminal{std::move(*refresh_failed)}};
    co_return Out{Out::Refreshed{std::move(error)}};
}

}  // namespace corvexa::orva::retry
