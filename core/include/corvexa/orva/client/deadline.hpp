#pragma once
// The one deadline of a historical request: the whole request body (the permit wait, the
// attempts, the waits between them and the decoding) raced against a timer. Expiry
// unwinds the body, releasing its permit, streams and leases, and returns
// Error::Timeout with the deadline in milliseconds; its cause is the latest failure the
// request's retry loops recorded in `last_failure`, when there is one.
#include <memory>
#include <optional>
#include <utility>

#include "corvexa/orva/retry/last_failure.hpp"
#include "corvexa/util/timeout.hpp"

namespace corvexa::orva {

template <class T>
util::Task<T> run_with_optional_deadline(std::optional<Duration> deadline, util::Task<T> body,
                                         std::shared_ptr<const retry::LastFailure> last_failure = nullptr) {
    if (!deadline) co_return co_await std::move(body);
    auto timed = util::with_timeout(*deadline, std::move(body));
    Result<T> out = co_await std::move(timed);
    if (!out && last_failure) {
        if (auto* t = out.error().template get_if<Error::Timeout>(); t && !t->cause) t->cause = last_failure->latest();
    }
    co_return out;
}

}  // namespace corvexa::orva
