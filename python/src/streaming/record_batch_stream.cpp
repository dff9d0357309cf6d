// `StreamView.batches`: streamed events as pyarrow record batches, pulled by iteration.
#include "streaming/record_batch_stream.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/arrow_bridge.hpp"
#include "support/async_bridge.hpp"
#include "support/async_result.hpp"
#include "support/blocking.hpp"
#include "corvexa/util/async_mutex.hpp"
#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/channel.hpp"
#include "corvexa/util/sync_point.hpp"
#include "corvexa/util/text.hpp"
#include "corvexa/util/library_mutex.hpp"
#include "corvexa/util/use_op.hpp"
#include "support/errors.hpp"
#include "support/py_support.hpp"
#include "streaming/stream_delivery.hpp"

namespace nb = nanobind;

namespace corvexa::python {

namespace {

using async_runtime::BridgeTask;
using async_runtime::PyOutcome;
using client::batch_reader::Backpressure;
using client::batch_reader::Poll;

}  // namespace

// What the Python reader and its pulls in flight share.
struct BatchPuller {
    std::shared_ptr<client::batch_reader::RecordBatchStream> reader;
    // One pull at a time, blocking and awaitable alike; the core keeps one waiting consumer.
    util::AsyncMutex pull_lock;
    util::Mutex held_mu;
    // A batch that a pull took from the queue but could not hand to Python (pyarrow
    // missing, the pull abandoned); the next pull hands it out before the queue.
    std::optional<columnar::RecordBatch> held;  // guarded by held_mu
};

namespace {

// One pull's result: the batch (none at the end), holding the pull lock until the batch
// has reached Python or been given back, so no later pull overtakes it.
class PulledBatch {
public:
    PulledBatch(std::shared_ptr<BatchPuller> owner, util::MutexGuard lock, std::optional<columnar::RecordBatch> batch)
        : owner_(std::move(owner)), lock_(std::move(lock)), batch_(std::move(batch)) {}
    PulledBatch(PulledBatch&&) noexcept = default;
    PulledBatch& operator=(PulledBatch&&) = delete;
    PulledBatch(const PulledBatch&) = delete;
    PulledBatch& operator=(const PulledBatch&) = delete;
    ~PulledBatch() {
        if (!owner_ || !batch_) return;
        std::lock_guard lk(owner_->held_mu);
        owner_->held = std::move(batch_);
    }

    bool at_end() const noexcept { return !batch_; }

    // Needs the interpreter lock. pyarrow is imported before the batch is consumed, so a
    // missing pyarrow leaves the batch for the next pull.
    nb::object to_pyarrow() {
        (void)import_parked("pyarrow");
        columnar::RecordBatch batch = std::move(*batch_);
        batch_.reset();
        return record_batch_to_pyarrow_batch(std::move(batch));
    }

private:
    std::shared_ptr<BatchPuller> owner_;
    util::MutexGuard lock_;
    std::optional<columnar::RecordBatch> batch_;
};

// The pull both iterator protocols share. Cancelled while it waits, it has taken nothing.
util::Task<PulledBatch> pull_batch(std::shared_ptr<BatchPuller> s) {
    Result<util::MutexGuard> lock = co_await s->pull_lock.lock();
    if (!lock) co_return fail(std::move(lock.error()));
    std::optional<columnar::RecordBatch> given_back;
    {
        std::lock_guard lk(s->held_mu);
        given_back.swap(s->held);
    }
    if (given_back) co_return PulledBatch(s, std::move(*lock), std::move(given_back));
    auto executor = co_await asio::this_coro::executor;
    // Capacity 1: a wake-up that comes before the wait is kept, and the waker never blocks.
    auto wake = std::make_shared<util::Channel<bool>>(executor, 1);
    const client::batch_reader::Waker waker = [wake] {
        wake_unless_exiting([&] { (void)wake->try_send(std::error_code{}, true); });
    };
    for (;;) {
        Poll p = s->reader->poll_next_batch(waker);
        if (auto* b = std::get_if<columnar::RecordBatch>(&p)) co_return PulledBatch(s, std::move(*lock), std::move(*b));
        if (auto* e = std::get_if<kesta::StreamError>(&p)) co_return fail(kesta::to_error(std::move(*e)));
        if (std::holds_alternative<client::batch_reader::EndOfStream>(p))
            co_return PulledBatch(s, std::move(*lock), std::nullopt);
        util::sync_point("python.reader_pull_parks");
        std::error_code ec;
        co_await wake->async_receive(asio::redirect_error(util::use_op, ec));
        if (ec) co_return fail(util::cancelled_error());
    }
}

// The awaitable's body: the pull on the runtime, the conversion on the blocking pool.
BridgeTask next_batch_task(std::shared_ptr<BatchPuller> s) {
    Result<PulledBatch> pulled = co_await pull_batch(std::move(s));
    if (!pulled) {
        if (util::is_cancelled(pulled.error())) co_return fail(std::move(pulled.error()));
        auto converting = async_runtime::convert_error_on_blocking_pool(std::move(pulled.error()));
        co_return co_await std::move(converting);
    }
    auto owned = std::make_shared<PulledBatch>(std::move(*pulled));
    auto converting = async_runtime::detail::on_blocking_pool(
        [owned]() -> PyOutcome {
            if (owned->at_end()) {
                nb::object stop = nb::handle(PyExc_StopAsyncIteration)();
                return PyOutcome::fail(PyErr(PyExc_StopAsyncIteration, "", PyRef(stop)));
            }
            return PyOutcome::ok(PyRef(owned->to_pyarrow()));
        },
        "record batch conversion panicked", "record batch conversion task join failed");
    owned.reset();
    co_return co_await std::move(converting);
}

}  // namespace

PyRecordBatchStream::PyRecordBatchStream(std::unique_ptr<client::batch_reader::RecordBatchStream>&& reader)
    : puller_(std::make_shared<BatchPuller>()) {
    // Taken last, by a step that leaves `reader` as it was when it fails.
    puller_->reader = std::move(reader);
}

// The reader may hold the last reference to its streaming client, whose release joins
// threads that log through Python: both without the interpreter lock. A pull still in
// flight keeps the reader, so it is closed here rather than left to the last holder.
PyRecordBatchStream::~PyRecordBatchStream() {
    without_gil([&] {
        puller_->reader->close_shared();
        puller_.reset();
    });
}

// close_shared: a close racing one on another thread returns only once the session is
// torn down, so is_streaming() reads False after either.
void PyRecordBatchStream::close() {
    without_gil([&] { puller_->reader->close_shared(); });
}

// A reader is often iterated on a daemon thread, which the interpreter may end inside
// the batch's conversion.
nb::object PyRecordBatchStream::next() {
    return parked_if_ended([&] {
        PulledBatch pulled = run_blocking(pull_batch(puller_));
        if (pulled.at_end()) throw nb::stop_iteration();
        return pulled.to_pyarrow();
    });
}

nb::object PyRecordBatchStream::anext() { return async_runtime::future_into_py(next_batch_task(puller_)); }

nb::object PyRecordBatchStream::schema() const {
    const auto& s = *puller_->reader->schema();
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

std::uint64_t PyRecordBatchStream::dropped() const { return puller_->reader->dropped(); }

nb::object open_record_batch_stream(std::shared_ptr<client::Client> core, std::optional<std::uint64_t> batch_size,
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
    // The session's connect and login wait as every blocking call does (Ctrl-C ends them);
    // a stop_streaming() or close() from another thread ends them too.
    auto built = run_blocking_stoppable<std::unique_ptr<client::batch_reader::RecordBatchStream>>(
        [core = std::move(core), policy, batch_size, linger_ms](const util::Stop& stop) {
            client::batch_reader::BatchReaderBuilder builder(*core);
            builder.backpressure(policy);
            if (batch_size) builder.batch_size(static_cast<std::size_t>(*batch_size));
            if (linger_ms) builder.linger(Duration::from_millis(*linger_ms));
            return builder.build(stop);
        });
    try {
        return nb::cast(std::make_unique<PyRecordBatchStream>(std::move(built)));
    } catch (...) {
        // Short of memory for the Python object: the reader may hold the last reference to
        // its streaming client, whose release joins threads that log through Python, so it
        // goes without the interpreter lock, and its session with it.
        without_gil([&] { built.reset(); });
        throw;
    }
}

void register_record_batch_stream(nb::module_& m) {
    nb::class_<PyRecordBatchStream> cls(m, "RecordBatchStream", nb::is_final(),
                                        "Streamed events as pyarrow record batches of one fixed schema.");
    cls.def("__iter__", [](nb::handle self) { return nb::borrow(self); },
            nb::sig("def __iter__(self) -> corvexa.RecordBatchStream"));
    cls.def("__next__", &PyRecordBatchStream::next, nb::sig("def __next__(self) -> pyarrow.RecordBatch"));
    cls.def("__aiter__", [](nb::handle self) { return nb::borrow(self); },
            nb::sig("def __aiter__(self) -> corvexa.RecordBatchStream"));
    cls.def("__anext__", &PyRecordBatchStream::anext,
            nb::sig("def __anext__(self) -> collections.abc.Awaitable[pyarrow.RecordBatch]"));
    cls.def("close", &PyRecordBatchStream::close,
            "close($self)\n\nCloses the stream and tears its session down; queued batches are still handed out.");
    cls.def_prop_ro("schema", &PyRecordBatchStream::schema, nb::for_getter(nb::sig("def schema(self) -> pyarrow.Schema")),
                    nb::for_getter("The pyarrow.Schema every batch of the stream has; the same for every stream. Needs "
                                   "pyarrow."));
    cls.def_prop_ro("dropped", &PyRecordBatchStream::dropped,
                    "Batches dropped so far because the queue was full under backpressure=\"drop_oldest\"; always 0 "
                    "under \"block\".");
    cls.def("__enter__", [](nb::handle self) { return nb::borrow(self); },
            nb::sig("def __enter__(self) -> corvexa.RecordBatchStream"), "__enter__($self)");
    def_exit(cls, "__exit__",
        [](PyRecordBatchStream& self, nb::handle, nb::handle, nb::handle) {
            self.close();
            return false;
        },
        nb::sig(kExitSig), "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)");
    cls.def("__aenter__", [](nb::handle self) { return resolved_awaitable(nb::borrow(self)); },
            nb::sig("def __aenter__(self) -> collections.abc.Awaitable[corvexa.RecordBatchStream]"), "__aenter__($self)");
    def_exit(cls, "__aexit__",
        [](PyRecordBatchStream& self, nb::handle, nb::handle, nb::handle) {
            self.close();
            return resolved_awaitable(nb::bool_(false));
        },
        nb::sig(kAexitSig), "__aexit__($self, _exc_type=None, _exc_value=None, _traceback=None)");
    export_name(m, "RecordBatchStream");
}

}  // namespace corvexa::python
