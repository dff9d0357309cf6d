#pragma once
// The fluent values the streaming surface subscribes with: `Contract`, `SecType` and
// `Subscription`, frozen wrappers of the core streaming contract and subscription.
#include <nanobind/nanobind.h>

#include <optional>
#include <utility>
#include <vector>

#include "corvexa/kesta/protocol/subscription.hpp"
#include "support/visibility.hpp"

namespace corvexa::python {

// The core value of a `Subscription` (a copy sharing the contract's root); TypeError for
// any other object.
CORVEXA_PY_VISIBLE kesta::protocol::Subscription coerce_subscription(nanobind::handle obj);
// Every item of an iterable, in order; the first failure propagates, before anything is
// converted, an item that is no Subscription named by its place in the faces' argument
// ("subs[3]: expected a Subscription value, got Contract (use ...)"). The items are taken
// at once with the interpreter lock held (what another thread does to the iterable after
// that reaches none of them) and copied without it, so that a long list leaves another
// thread's event loop running; they are checked, and the items only the call held (a
// generator's) let go of, kListSlice at a time (`let_waiting_threads_run` between the
// slices).
CORVEXA_PY_VISIBLE std::vector<kesta::protocol::Subscription> coerce_subscription_list(nanobind::handle obj);

// A new Python `Subscription` holding `value`.
nanobind::object subscription_to_py(kesta::protocol::Subscription value);
// The subscriptions of a session's lists as the core copies them out of its set, in
// order; no interpreter lock needed. A full-stream entry of a kind with no full stream has
// no subscription and is passed over.
std::vector<kesta::protocol::Subscription> as_subscriptions(
    std::vector<std::pair<kesta::protocol::SubscriptionKind, kesta::protocol::Contract>> list);
std::vector<kesta::protocol::Subscription> as_subscriptions(
    std::vector<std::pair<kesta::protocol::SubscriptionKind, kvbe::SecType>> list);
// A new list of a Python `Subscription` for each of `values`, in order, built a slice at a
// time (`list_in_slices`): a list a live face hands back is as long as the user made it.
nanobind::list subscriptions_to_py(std::vector<kesta::protocol::Subscription> values);

// The stub signatures of the `active_*subscriptions` methods of the streaming surfaces.
inline constexpr const char* kActiveSubscriptionsSig = "def active_subscriptions(self) -> list[corvexa.Subscription]";
inline constexpr const char* kActiveFullSubscriptionsSig =
    "def active_full_subscriptions(self) -> list[corvexa.Subscription]";

// The full-stream subscription a client records under `kind` for `sec_type`; none for a
// kind that has no full stream (quotes, market values).
std::optional<kesta::protocol::Subscription> full_subscription(kesta::protocol::SubscriptionKind kind,
                                                               kvbe::SecType sec_type);

// Adds Contract, Subscription, SecType, `__fluent_api__` and `__fluent_classes__`.
void register_fluent(nanobind::module_& m);

}  // namespace corvexa::python
