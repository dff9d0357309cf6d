#pragma once
// Export of a record batch through the Arrow C stream interface.
#include "corvexa/columnar/arrow_abi.hpp"
#include "corvexa/columnar/record_batch.hpp"

namespace corvexa::columnar {

// Moves `batch` into a one-batch reader exported as `*out`: get_schema gives the batch's
// schema (a struct schema of its fields, no metadata) on every call; get_next gives the
// batch once (a struct array of its columns), then the end of the stream. The stream owns
// the batch until the batch is taken by get_next or the stream is released; an exported
// array keeps its buffers alive until its own release. `out` must not hold a live stream.
void export_record_batch_stream(RecordBatch batch, ArrowArrayStream* out);

}  // namespace corvexa::columnar
