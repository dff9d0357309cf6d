#pragma once
// The delivery scope: which clients' asynchronous stream handlers enclose the running
// code. A request of a client issued from inside that client's own handler must not wait
// for a permit the surrounding pull holds, so it fails fast instead.
//
// The scope travels explicitly with each request (a RequestContext argument) rather than
// in a thread-local: coroutines hop threads, and a task spawned from inside a handler
// must not inherit the scope (it may legitimately wait for a permit).
#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

#include "corvexa/orva/retry/last_failure.hpp"
#include "corvexa/util/stop.hpp"

namespace corvexa::orva {

class DeliveryScope {
public:
    DeliveryScope() = default;

    // The enclosing scope with `identity` (a client's request-semaphore identity) added.
    DeliveryScope entered(std::uintptr_t identity) const {
        auto next = std::make_shared<std::vector<std::uintptr_t>>();
        if (ids_) next->assign(ids_->begin(), ids_->end());
        next->push_back(identity);
        DeliveryScope out;
        out.ids_ = std::move(next);
        return out;
    }

    bool contains(std::uintptr_t identity) const noexcept {
        if (!ids_) return false;
        for (std::uintptr_t id : *ids_)
            if (id == identity) return true;
        return false;
    }

private:
    std::shared_ptr<const std::vector<std::uintptr_t>> ids_;  // absent outside any handler
};

// What a request carries besides its parameters. It has no default: a road that starts
// a pull names its stop (util::Stop::never() for one nothing gives up on).
struct RequestContext {
    DeliveryScope scope;
    // Where the request's retry loops leave their latest failure for its deadline; set by
    // the request operation.
    std::shared_ptr<retry::LastFailure> last_failure;
    // Requested (from any thread) by a caller that abandons the request, beside the abort
    // of its task: the work that does not wait (decoding and folding chunks, which can
    // keep the task's strand busy for as long as chunks keep arriving) ends at its next
    // look at it, where the task's cancellation would arrive only at its next suspension.
    util::Stop stop;
};

}  // namespace corvexa::orva
