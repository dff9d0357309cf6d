#include "corvexa/orva/retry/wait.hpp"

#include "corvexa/observability/log.hpp"
#include "corvexa/observability/metrics.hpp"
#include "corvexa/util/sleep.hpp"

namespace corvexa::orva::retry {

namespace {
constexpr std::string_view kTarget = "corvexa::orva::macros";
}

std::optional<Duration> remaining_elapsed_budget(const config::RetryPolicy& policy, Clock::time_point start,
                                                 Clock::time_point now) noexcept {
    if (policy.max_elapsed.is_zero()) return std::nullopt;
    return policy.max_elapsed.saturating_sub(Duration::from_chrono(now - start));
}

std::optional<Duration> remaining_elapsed_budget(const config::RetryPolicy& policy, Clock::time_point start) noexcept {
    return remaining_elapsed_budget(policy, start, Clock::now());
}

RetryDelay retry_delay(Duration base, Duration max_delay, const Error& error, std::optional<Duration> remaining) noexcept {
    RetryDelay out{base, std::nullopt};
    if (const auto* g = error.get_if<Error::Grpc>(); g && g->retry_after) {
        const Duration hint = std::min(*g->retry_after, max_delay);
        if (hint > out.delay) {
            out.delay = hint;
            out.raised_to_hint = hint;
        }
    }
    // The envelope wins over the server's hint.
    if (remaining && *remaining < out.delay) out.delay = *remaining;
    return out;
}

util::Task<void> sleep_for_retry(const config::RetryPolicy& policy, std::string_view endpoint, std::uint32_t attempt,
                                 const Error& error, std::optional<Duration> remaining) {
    const RetryDelay wait = retry_delay(policy.delay_for_attempt(attempt), policy.max_delay, error, remaining);
    if (wait.raised_to_hint)
        log::debug(kTarget, "raising retry delay to server-supplied RetryInfo hint",
                   {{"endpoint", std::string(endpoint)}, {"hint_ms", wait.raised_to_hint->as_millis_u64()}});
    metrics::counter_add("corvexa.grpc.retries", 1, {{"endpoint", std::string(endpoint)}});
    log::warn(kTarget, "transient gRPC error — retrying with backoff",
              {{"endpoint", std::string(endpoint)},
               {"attempt", std::uint64_t{attempt}},
               {"delay_ms", wait.delay.as_millis_u64()},
               {"error", error.display()}});
    if (wait.delay.is_zero()) co_return Result<void>{};
    auto sleep = util::sleep_for(wait.delay);
    co_return co_await std::move(sleep);
}

}  // namespace corvexa::orva::retry
