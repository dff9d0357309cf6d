// `StreamView.batches`: streamed events as pyarrow record batches, pulled by iteration.
#include "record_batch_stream.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "arrow_bridge.hpp"
#include "blocking.hpp"
#include "corvexa/util/text.hpp"
#include "errors.hpp"
#include "stream_delivery.hpp"

namespace nb = nanobind;

namespace corvexa::python {

namespace {

using kesta::batch_reader::Backpressure;
using kesta::batch_reader::Poll;

// The pyarrow.RecordBatch of one core batch, through the Arrow C stream interface.
nb::object to_pyarrow_batch(columnar::RecordBatch batch) {
    nb::object table = record_batch_to_pyarrow_table(std::move(batch));
    return table.attr("to_batches")()[0];
}

// What one pull's waker signals; shared with the core queue, which may call it later.
struct Wakeup {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
};

}  // namespace

PyRecordBatchStream::PyRecordBatchStream(std::unique_ptr<kesta::batch_reader::RecordBatchStream> reader)
    : reader_(std::move(reader)) {}

// The reader may hold the last reference to its streaming client, whose release joins
// threads that log through Python: both without the interpreter lock.
PyRecordBatchStream::~PyRecordBatchStream() {
    without_gil([&] { reader_.reset(); });
}

void PyRecordBatchStream::close() {
    if (reader_) without_gil([&] { reader_->close(); });
}

nb::object PyRecordBatchStream::next() {
    refuse_inside_delivery_handler();
    auto wake = std::make_shared<Wakeup>();
    const kesta::batch_reader::Waker waker = [wake] {
        std::lock_guard lk(wake->mu);
        wake->woken = true;
        wake->cv.notify_all();
    };
    // One pull at a time per stream; the core keeps one waiting consumer.
    std::unique_lock pull(pull_mu_, std::defer_lock);
    without_gil([&] { pull.lock(); });
    for (;;) {
        Poll p = reader_->poll_next_batch(waker);
        if (auto* b = std::get_if<columnar::RecordBatch>(&p)) {
            pull.unlock();
            return to_pyarrow_batch(std::move(*b));
        }
        if (auto* e = std::get_if<kesta::StreamError>(&p)) {
            pull.unlock();
            to_py_err(kesta::to_error(std::move(*e))).raise();
        }
        if (std::holds_alternative<kesta::batch_reader::EndOfStream>(p)) {
            pull.unlock();
            throw nb::stop_iteration();
        }
        // Pending: wait for the waker in 20 ms slices, checking for signals between them.
        without_gil([&] {
            std::unique_lock lk(wake->mu);
            wake->cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return wake->woken; });
            wake->woken = false;
        });
        if (PyErr_CheckSignals() != 0) {
            pull.unlock();
            throw nb::python_error();
        }
    }
}

nb::object PyRecordBatchStream::schema() const {
    const auto& s = *reader_->schema();
    std::vector<columnar::Column> columns;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto col = columnar::ColumnBuilder(s[i].type, s[i].nullable, 0).finish();
        if (!col) raise_arrow_error(col.error());
        columns.push_back(std::move(*col));
    }
    auto empty = columnar::RecordBatch::make(s, std::move(columns), 0);
    if (!empty) raise_arrow_error(empty.error());
    return record_batch_to_pyarrow_table(std::move(*empty)).attr("schema");
}

std::uint64_t PyRecordBatchStream::dropped() const { return reader_->dropped(); }

nb::object open_record_batch_stream(client::Client& core, std::optional<std::uint64_t> batch_size,
                                    std::optional<std::uint64_t> linger_ms,
                                    const std::optional<std::string>& backpressure,
                                    std::optional<std::uint64_t> capacity) {
    Backpressure policy = Backpressure::block();
    if (backpressure) {
        const std::string lowered = text::ascii_lower(*backpressure);
        if (lowered == "drop_oldest") {
            policy = Backpressure::drop_oldest(capacity ? static_cast<std::size_t>(*capacity) : 4);
        } else if (lowered != "block") {
            const std::string text =
                "unknown backpressure " + text::debug_quote(lowered) + "; expected \"block\" or \"drop_oldest\"";
            throw nb::value_error(text.c_str());
        }
    }
    kesta::batch_reader::BatchReaderBuilder builder(core);
    builder.backpressure(policy);
    if (batch_size) builder.batch_size(static_cast<std::size_t>(*batch_size));
    if (linger_ms) builder.linger(Duration::from_millis(*linger_ms));
    auto built = without_gil([&] { return builder.build(); });
    if (!built) to_py_err(std::move(built.error())).raise();
    return nb::cast(std::make_unique<PyRecordBatchStream>(std::move(*built)));
}

void register_record_batch_stream(nb::module_& m) {
    nb::class_<PyRecordBatchStream> cls(m, "RecordBatchStream", nb::is_final(),
                                        "Streamed events as pyarrow record batches of one fixed schema.");
    cls.def("__iter__", [](nb::handle self) { return nb::borrow(self); });
    cls.def("__next__", &PyRecordBatchStream::next);
    cls.def("close", &PyRecordBatchStream::close,
            "close($self)\n\nCloses the stream and tears its session down; queued batches are still handed out.");
    cls.def_prop_ro("schema", &PyRecordBatchStream::schema);
    cls.def_prop_ro("dropped", &PyRecordBatchStream::dropped);
    cls.def("__enter__", [](nb::handle self) { return nb::borrow(self); }, "__enter__($self)");
    cls.def(
        "__exit__",
        [](PyRecordBatchStream& self, nb::handle, nb::handle, nb::handle) {
            self.close();
            return false;
        },
        nb::arg("_exc_type").none() = nb::none(), nb::arg("_exc_value").none() = nb::none(),
        nb::arg("_traceback").none() = nb::none(),
        "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)");
    export_name(m, "RecordBatchStream");
}

}  // namespace corvexa::python
