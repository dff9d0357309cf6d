#pragma once
#include <cstdint>
#include <string_view>

namespace corvexa::orva {

// Warns (WARN, target corvexa::orva::macros) when rows x row_size, saturating, is
// strictly above the threshold; a threshold of 0 disables the warning. Every qualifying
// call warns.
void warn_buffered_response_size(std::string_view endpoint, std::uint64_t rows, std::uint64_t row_size,
                                 std::uint64_t threshold_bytes) noexcept;

}  // namespace corvexa::orva
