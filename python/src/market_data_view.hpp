#pragma once
// The historical view of a Python `Client` as the endpoint bindings see it: the client
// reference alone (client_ref.hpp), none of the core behind it.
#include "client_ref.hpp"

namespace corvexa::python {

// The historical surface of one client.
struct MarketDataView {
    ClientRef client;
};

}  // namespace corvexa::python
