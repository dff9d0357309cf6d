#pragma once
#include "corvexa/util/async.hpp"

namespace corvexa::util {

// Suspends the calling coroutine for at least `d` (saturating; Duration::max() never ends by
// itself). Returns cancelled_error() when the coroutine is cancelled during the sleep.
Task<void> sleep_for(Duration d);

}  // namespace corvexa::util
