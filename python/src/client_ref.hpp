#pragma once
// What is taken from a Python `Client` (its views and builders) holds of it: a reference to
// the client object, whose core (client.hpp, with all of the core's networking behind it)
// only the units that run requests need.
#include <nanobind/nanobind.h>

#include <memory>
#include <utility>

#include "support/collector.hpp"

namespace corvexa::python {

struct ClientCore;
using ClientCorePtr = std::shared_ptr<const ClientCore>;

// A strong reference to the Python `Client` a view or builder was taken from. A call
// borrows the client's core for its own length only, so between calls nothing but the
// client holds the core and the callables in it: the collector then sees a view, its
// client and the client's callbacks as plain Python references, and frees a cycle through
// them whatever holds which. The client object lives as long as anything taken from it.
// Copied and dropped under the interpreter lock only (it is part of Python objects).
class ClientRef {
public:
    // A reference to `client`, a Python `Client`; RuntimeError when it is closed or was
    // inherited through fork(), as the client's own methods raise.
    static ClientRef of(nanobind::handle client);
    // The client's core for one call, or that RuntimeError.
    ClientCorePtr core() const;
    // The client's core, or null once it is closed or was inherited: a stop has nothing to
    // do then.
    ClientCorePtr core_if_open() const noexcept;
    nanobind::handle client() const noexcept { return client_; }

private:
    explicit ClientRef(nanobind::object client) : client_(std::move(client)) {}
    nanobind::object client_;
};

// The `Held` function of a binding type whose member `client` is all it holds of Python:
// it reports the client object, which it never drops before it goes, so the type has no
// `Clear` and a cycle through it is broken at the client.
template <class T>
void client_holder_refs(const T& self, CollectorVisit& visit) {
    visit(self.client.client().ptr());
}

}  // namespace corvexa::python
