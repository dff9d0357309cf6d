#pragma once
// Decoded flat-file rows as one Arrow record batch: symbol, expiration, strike and right,
// then one column per value of the first row (Int32 for integers, Float64 for prices).
#include <span>

#include "corvexa/columnar/record_batch.hpp"
#include "corvexa/error.hpp"
#include "corvexa/flatfiles/blob.hpp"

namespace corvexa::flatfiles {

// Every row must carry the first row's value names and kinds, in the same order;
// otherwise decode_truncated_row or decode_column_type_mismatch naming the row. An empty
// list gives a batch without columns or rows.
Result<columnar::RecordBatch> rows_to_arrow(std::span<const FlatFileRow> rows);

}  // namespace corvexa::flatfiles
