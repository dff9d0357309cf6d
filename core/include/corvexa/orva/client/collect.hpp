#pragma once
// Buffered collection: one response stream drained into one DataTable, every chunk
// decoded under the stream's size cap and held to the header list of the first chunk
// that brought one.
#include "corvexa/grpc/stream.hpp"
#include "corvexa/orva/proto/response.hpp"
#include "corvexa/util/async.hpp"

namespace corvexa::orva {

// All rows of all chunks, in arrival order, under the adopted header list (empty when no
// chunk had one). The first failure (stream, decode, header drift with the index of the
// offending chunk) ends the collection; the stream is dropped, which cancels the call,
// and the rows collected so far are discarded.
util::Task<proto::DataTable> collect_stream(grpc::ServerStreaming stream);

}  // namespace corvexa::orva
