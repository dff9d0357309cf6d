#pragma once
// The Python `RecordBatchStream`: a pull reader over a batch-mode streaming session.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvexa/client/client.hpp"

namespace corvexa::python {

struct BatchPuller;

class PyRecordBatchStream {
public:
    // Takes `reader` only once nothing more can fail: short of memory, the caller keeps it
    // (and lets go of it without the interpreter lock).
    explicit PyRecordBatchStream(std::unique_ptr<client::batch_reader::RecordBatchStream>&& reader);
    // Closes the stream (and tears its session down) like close().
    ~PyRecordBatchStream();

    // The next pyarrow.RecordBatch, waiting without the interpreter lock and answering
    // signals; StopIteration at the end; the session's failure once.
    nanobind::object next();
    // The same as an awaitable of the running event loop that parks no Python thread;
    // StopAsyncIteration at the end.
    nanobind::object anext();
    // Idempotent; wakes a pull waiting on another thread or in an awaitable.
    void close();
    nanobind::object schema() const;
    std::uint64_t dropped() const;

private:
    // Shared with the pulls in flight, which may outlive this object.
    std::shared_ptr<BatchPuller> puller_;
};

// `batches(...)` of a stream view: the options checked, the batch session started.
nanobind::object open_record_batch_stream(std::shared_ptr<client::Client> core,
                                          std::optional<std::uint64_t> batch_size,
                                          std::optional<std::uint64_t> linger_ms,
                                          const std::optional<std::string>& backpressure,
                                          std::optional<std::uint64_t> capacity);

void register_record_batch_stream(nanobind::module_& m);

}  // namespace corvexa::python
