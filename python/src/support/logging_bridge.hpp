#pragma once
// Forwards the library's log events to Python's `logging`: logger name = target with
// "::" replaced by ".", levels TRACE..ERROR = 5, 10, 20, 30, 40.

namespace corvexa::python {

// Installs the bridge as the process's global log subscriber. When another subscriber is
// already installed it changes nothing and reports nothing.
void install_logging_bridge();

}  // namespace corvexa::python
