#pragma once
// The metrics-exporter hook of the connect sequence. This library serves no metrics: a
// configured metrics_port only produces a warning, once per connect.
#include <cstdint>
#include <optional>

#include "corvexa/error.hpp"

namespace corvexa::observability {

// Logs a WARN event (target "corvexa::observability", field port) when a metrics port
// is configured; opens nothing. Always succeeds.
VoidResult try_install_exporter(std::optional<std::uint16_t> metrics_port);

}  // namespace corvexa::observability
