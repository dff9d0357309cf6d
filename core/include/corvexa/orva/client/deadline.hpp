#pragma once
// The one deadline of a historical request: the whole request body (the permit wait, the
// attempts, the waits between them and the decoding) raced against a timer. Expiry
// unwinds the body, releasing its permit, streams and leases, and returns
// Error::Timeout with the deadline in milliseconds.
#include <optional>
#include <utility>

#include "corvexa/util/timeout.hpp"

namespace corvexa::orva {

template <class T>
util::Task<T> run_with_optional_deadline(std::optional<Duration> deadline, util::Task<T> body) {
    if (!deadline) co_return co_await std::move(body);
    auto timed = util::with_timeout(*deadline, std::move(body));
    co_return co_await std::move(timed);
}

}  // namespace corvexa::orva
