#include "corvexa/orva/client/buffered_size.hpp"

#include <limits>
#include <string>

#include "corvexa/observability/log.hpp"

namespace corvexa::orva {

void warn_buffered_response_size(std::string_view endpoint, std::uint64_t rows, std::uint64_t row_size,
                                 std::uint64_t threshold_bytes) noexcept {
    if (threshold_bytes == 0) return;
    std::uint64_t estimate = 0;
    if (__builtin_mul_overflow(rows, row_size, &estimate)) estimate = std::numeric_limits<std::uint64_t>::max();
    if (estimate <= threshold_bytes) return;
    log::warn("corvexa::orva::macros",
              "buffered .await returned a large response — consider .stream(handler) for this workload (see "
              "docs/streaming.md)",
              {{"endpoint", std::string(endpoint)},
               {"row_count", rows},
               {"bytes_est", estimate},
               {"threshold_bytes", threshold_bytes}});
}

}  // namespace corvexa::orva
