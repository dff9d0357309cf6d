#pragma once
// The historical view as the endpoint bindings see it: a shared reference to the core
// client, whose definition (client.hpp, with all of the core's networking behind it)
// only the units that run requests need.
#include <memory>

namespace corvexa::python {

struct ClientCore;
using ClientCorePtr = std::shared_ptr<const ClientCore>;

// The historical surface of one client; it keeps the core client alive for calls made
// through it.
struct MarketDataView {
    ClientCorePtr core;
};

}  // namespace corvexa::python
