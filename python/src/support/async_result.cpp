#include "support/async_result.hpp"

#include "support/async_bridge.hpp"

namespace nb = nanobind;

namespace corvexa::python {

nb::object resolved_awaitable(nb::object value) {
    nb::object loop = async_runtime::running_loop();
    nb::object future = loop.attr("create_future")();
    future.attr("set_result")(value);
    return future;
}

}  // namespace corvexa::python
