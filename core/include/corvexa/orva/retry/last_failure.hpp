#pragma once
// What the latest retried attempt of a request failed with. A deadline that ends the
// request while it retries says only how long it waited; this is what went wrong.
#include <memory>
#include <mutex>

#include "corvexa/error.hpp"
#include "corvexa/util/library_mutex.hpp"

namespace corvexa::orva::retry {

// Shared by the retry loops of one request (a band's as well) and the request's deadline;
// any thread.
class LastFailure {
public:
    // Keeps `error` in place of the one kept before.
    void record(const Error& error);
    // The latest error recorded; null while no attempt was retried.
    std::shared_ptr<const Error> latest() const;

private:
    mutable util::Mutex mu_;
    std::shared_ptr<const Error> latest_;
};

}  // namespace corvexa::orva::retry
