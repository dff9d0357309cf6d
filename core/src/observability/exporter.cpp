#include "corvexa/observability/exporter.hpp"

#include "corvexa/observability/log.hpp"

namespace corvexa::observability {

VoidResult try_install_exporter(std::optional<std::uint16_t> metrics_port) {
    if (metrics_port) {
        log::warn("corvexa::observability",
                  "metrics_port is set but the `metrics-prometheus` feature is not enabled; rebuild the library with "
                  "the `metrics-prometheus` feature enabled to start the exporter",
                  {{"port", std::uint64_t{*metrics_port}}});
    }
    return {};
}

}  // namespace corvexa::observability
