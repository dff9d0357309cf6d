#include "corvexa/config/retry.hpp"

#include "corvexa/util/backoff.hpp"

namespace corvexa::config {

Duration RetryPolicy::delay_for_attempt(std::uint32_t attempt) const {
    return backoff::delay_for_attempt(initial_delay, max_delay, jitter, attempt);
}

}  // namespace corvexa::config
