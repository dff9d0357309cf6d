#pragma once
#include <cstdint>
#include <span>

#include "corvexa/orva/decode/table_view.hpp"

namespace corvexa::orva::decode {

// Reads the DataTable encoding a server normally sends straight into `out`, borrowing
// from `bytes`: headers and rows in any order, each cell one known field of the right
// wire type. Returns false, with `out` unspecified, on anything else (unknown or repeated
// fields, merged oneof cases, malformed input); the caller then runs the full decoder,
// which gives the result or the exact error for such input.
bool read_canonical_table(std::span<const std::uint8_t> bytes, TableView& out);

}  // namespace corvexa::orva::decode
