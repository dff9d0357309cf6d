#include "corvexa/orva/retry/last_failure.hpp"

namespace corvexa::orva::retry {

void LastFailure::record(const Error& error) {
    auto kept = std::make_shared<const Error>(error);
    std::lock_guard lk(mu_);
    latest_ = std::move(kept);
}

std::shared_ptr<const Error> LastFailure::latest() const {
    std::lock_guard lk(mu_);
    return latest_;
}

}  // namespace corvexa::orva::retry
