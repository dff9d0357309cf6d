#include "corvexa/client/batch_reader.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "corvexa/client/client.hpp"
#include "corvexa/util/library_mutex.hpp"

namespace corvexa::client::batch_reader {

using kesta::DrainOutcome;
using kesta::StreamBatchBuilder;
using kesta::StreamData;
using kesta::stream_batch_schema;

namespace {

using Clock = std::chrono::steady_clock;

// Takes the waker out under the lock, then signals and wakes after unlocking.
template <class Change>
void change_and_wake(Shared& s, Change&& change) {
    Waker waker;
    {
        std::lock_guard lk(s.mu);
        std::forward<Change>(change)(s.queue);
        waker = std::exchange(s.queue.waker, nullptr);
    }
    s.space.notify_all();
    if (waker) waker();
}

}  // namespace

std::size_t Backpressure::queue_capacity() const noexcept {
    const std::size_t c = mode == Mode::DropOldest ? capacity : kBlockQueueCapacity;
    return c == 0 ? 1 : (c > kMaxQueueCapacity ? kMaxQueueCapacity : c);
}

std::size_t clamp_batch_size(std::size_t rows) noexcept {
    return rows == 0 ? 1 : (rows > kMaxBatchSize ? kMaxBatchSize : rows);
}

// ---- Shared ----

Shared::Shared(std::size_t capacity) : schema(stream_batch_schema()) { queue.capacity = capacity; }

void Shared::close_and_wake() {
    change_and_wake(*this, [this](Queue&) { closed.store(true); });
}

void Shared::post_error_and_wake(std::optional<StreamError> error, bool finish) {
    change_and_wake(*this, [&](Queue& q) {
        if (error && !q.error) q.error = std::move(error);
        if (finish) q.finished = true;
    });
}

// ---- BatchSink ----

struct BatchSink::Accum {
    Accum(std::size_t capacity, std::shared_ptr<const columnar::Schema> schema)
        : builder(StreamBatchBuilder::with_capacity_and_schema(capacity, std::move(schema))) {}

    util::Mutex mu;
    StreamBatchBuilder builder;
    std::optional<Clock::time_point> batch_started;
};

BatchSink::BatchSink(std::shared_ptr<Shared> shared, std::size_t batch_size, Duration linger,
                     Backpressure backpressure, Now now)
    : backpressure_(backpressure),
      linger_(linger),
      now_(now ? std::move(now) : Now(&Clock::now)),
      shared_(std::move(shared)),
      batch_size_(batch_size) {
    accum_ = std::make_shared<Accum>(batch_size_, shared_->schema);
}

namespace {

std::size_t append_locked(auto& accum, const StreamData* data, const BatchSink::Now& now) {
    // The start time is that of the event that finds the builder empty, of any kind.
    if (accum.builder.rows() == 0) accum.batch_started = now();
    if (data) accum.builder.append_data(*data);
    return accum.builder.rows();
}

}  // namespace

void BatchSink::on_event(const StreamEvent& event) {
    std::size_t rows;
    {
        std::lock_guard lk(accum_->mu);
        rows = append_locked(*accum_, event.data(), now_);
    }
    if (rows >= batch_size_) flush();
}

void BatchSink::on_ring_event(const RingEvent& event) {
    if (!event.is_event()) return;
    std::size_t rows;
    {
        std::lock_guard lk(accum_->mu);
        rows = append_locked(*accum_, std::get_if<StreamData>(&event.v), now_);
    }
    if (rows >= batch_size_) flush();
}

DrainPassResult BatchSink::scope_drain(const DrainPass& step) {
    if (shared_->closed.load()) return {DrainOutcome::Ended, 0};
    const DrainPassResult result = step();
    bool due = false;
    {
        std::lock_guard lk(accum_->mu);
        due = accum_->batch_started && accum_->builder.rows() > 0 &&
              now_() - *accum_->batch_started >= linger_.to_chrono();
    }
    if (due) flush();
    if (shared_->closed.load()) return {DrainOutcome::Ended, result.second};
    return result;
}

void BatchSink::flush() {
    std::optional<Result<columnar::RecordBatch>> cut;
    {
        std::lock_guard lk(accum_->mu);
        cut = accum_->builder.finish();
        if (cut && *cut) accum_->batch_started.reset();
    }
    if (!cut) return;
    if (!*cut) {
        // The rows of this batch are lost; the stream goes on.
        shared_->post_error_and_wake(
            StreamError{StreamError::Kind::ProtocolError,
                        fmt::format("arrow batch assembly failed: {}", cut->error().display())},
            false);
        return;
    }
    Shared& s = *shared_;
    Waker waker;
    {
        std::unique_lock lk(s.mu);
        Queue& q = s.queue;
        if (backpressure_.mode == Backpressure::Mode::DropOldest) {
            if (q.batches.size() >= q.capacity) {
                q.batches.pop_front();
                s.dropped.fetch_add(1);
            }
        } else {
            while (q.batches.size() >= q.capacity) {
                if (s.closed.load()) return;  // the new batch is discarded
                s.space.wait(lk);
            }
        }
        q.batches.push_back(std::move(**cut));
        waker = std::exchange(q.waker, nullptr);
    }
    s.space.notify_all();
    if (waker) waker();
}

void BatchSink::end(std::optional<StreamError> error) {
    bool has_rows;
    {
        std::lock_guard lk(accum_->mu);
        has_rows = accum_->builder.rows() > 0;
    }
    if (has_rows) flush();
    shared_->post_error_and_wake(std::move(error), true);
}

void BatchSink::fail(StreamError error) { end(std::move(error)); }

void BatchSink::finish() { end(std::nullopt); }

// ---- RecordBatchStream ----

RecordBatchStream::RecordBatchStream(std::shared_ptr<Shared> shared, std::shared_ptr<StreamingClient> streaming_client,
                                     std::weak_ptr<client::StreamingState> state, std::uint64_t generation)
    : shared_(std::move(shared)), streaming_client_(std::move(streaming_client)), state_(std::move(state)),
      generation_(generation) {}

RecordBatchStream::~RecordBatchStream() { close(); }

Poll RecordBatchStream::poll_next_batch(const Waker& waker) {
    std::lock_guard lk(shared_->mu);
    Queue& q = shared_->queue;
    if (!q.batches.empty()) {
        columnar::RecordBatch batch = std::move(q.batches.front());
        q.batches.pop_front();
        shared_->space.notify_all();
        return batch;
    }
    if (q.error) return *std::exchange(q.error, std::nullopt);
    if (q.finished || shared_->closed.load()) return EndOfStream{};
    q.waker = waker;
    return Pending{};
}

void RecordBatchStream::close_shared() {
    // First, so that a producer held by a full queue wakes, discards its batch and leaves.
    shared_->close_and_wake();
    std::call_once(teardown_once_, [this] {
        if (auto state = state_.lock()) {
            if (auto t = state->take_session(generation_)) state->run_teardown(std::move(*t));
        } else if (streaming_client_) {
            streaming_client_->shutdown();
        }
    });
}

void RecordBatchStream::close() {
    if (closed_.exchange(true)) return;
    close_shared();
}

// ---- BatchReaderBuilder ----

Result<std::unique_ptr<RecordBatchStream>> BatchReaderBuilder::build(util::Stop stop) {
    const std::size_t rows = clamp_batch_size(batch_size_);
    auto shared = std::make_shared<Shared>(backpressure_.queue_capacity());
    auto started = client_->start_streaming_batches(shared, rows, linger_, backpressure_, std::move(stop));
    if (!started) return std::unexpected(std::move(started.error()));
    return std::make_unique<RecordBatchStream>(std::move(shared), std::move(started->first),
                                               client_->streaming_state(), started->second);
}

}  // namespace corvexa::client::batch_reader
