#pragma once
// The metrics-exporter hook of the connect sequence. This library serves no metrics: a
// configured metrics_port only produces a warning, once per connect.
#include "corvexa/config/direct_config.hpp"
#include "corvexa/error.hpp"

namespace corvexa::observability {

// Logs a WARN event (target "corvexa::observability", field port) when metrics_port is
// set; opens nothing. Always succeeds.
VoidResult try_install_exporter(const config::DirectConfig& config);

}  // namespace corvexa::observability
