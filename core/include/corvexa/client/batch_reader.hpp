#pragma once
// Streamed events pulled as Arrow record batches. Opening a stream starts the client's
// streaming session in batch mode: its dispatcher appends every data event as a row,
// cuts a batch when it is full or has lingered, and queues it for the consumer. The
// consumer polls; a full queue either holds the producer back or drops the oldest batch.
// Closing (or destroying) the stream wakes every waiter and tears the session down.
//
// Locks: the accumulator mutex and the queue mutex are never held together.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "corvexa/columnar/record_batch.hpp"
#include "corvexa/error.hpp"
#include "corvexa/kesta/batch_schema.hpp"
#include "corvexa/kesta/stream_error.hpp"
#include "corvexa/kesta/streaming_client.hpp"
#include "corvexa/util/duration.hpp"
#include "corvexa/util/library_mutex.hpp"

namespace corvexa::client {
class Client;
class StreamingState;
}  // namespace corvexa::client

namespace corvexa::client::batch_reader {

using kesta::DrainPass;
using kesta::DrainPassResult;
using kesta::RingEvent;
using kesta::StreamError;
using kesta::StreamEvent;
using kesta::StreamingClient;

inline constexpr std::size_t kMaxBatchSize = 1'048'576;
inline constexpr std::size_t kDefaultBatchSize = 65'536;
inline constexpr std::size_t kBlockQueueCapacity = 4;
inline constexpr std::size_t kMaxQueueCapacity = 4096;

// The policy for a full queue: Block holds the producer until there is room (4 batches);
// DropOldest discards the oldest queued batch and counts it (`capacity` batches).
struct Backpressure {
    enum class Mode : std::uint8_t { Block, DropOldest };
    Mode mode = Mode::Block;
    std::size_t capacity = 0;  // DropOldest only

    static Backpressure block() noexcept { return {}; }
    static Backpressure drop_oldest(std::size_t capacity) noexcept { return {Mode::DropOldest, capacity}; }
    // The queue bound: the DropOldest capacity or 4, within 1 ..= 4096.
    std::size_t queue_capacity() const noexcept;
};

// 0 becomes 1, anything above 1,048,576 becomes 1,048,576.
std::size_t clamp_batch_size(std::size_t rows) noexcept;

// Called (cloned, woken, released) like an asynchronous task's waker; any thread.
using Waker = std::function<void()>;

struct Queue {
    std::optional<StreamError> error;  // at most one held, returned once
    std::deque<columnar::RecordBatch> batches;
    std::size_t capacity = 1;
    Waker waker;  // of the consumer that last found the queue empty
    bool finished = false;
};

// The state the sink, the stream and the session's teardown hook share.
struct Shared {
    explicit Shared(std::size_t capacity);

    // Sets `closed` and wakes every waiter; idempotent.
    void close_and_wake();
    // Stores `error` unless one is held, optionally marks the end, and wakes.
    void post_error_and_wake(std::optional<StreamError> error, bool finish);

    std::shared_ptr<const columnar::Schema> schema;
    util::Mutex mu;
    Queue queue;  // guarded by mu
    std::atomic<std::uint64_t> dropped{0};
    util::CondVar space;  // signalled to all after every change of the queue
    std::atomic<bool> closed{false};
};

// The producer's handle; copies share the queue and the batch under construction. Only
// the batch-mode dispatcher uses it.
class BatchSink {
public:
    // What the linger is measured with: the steady clock, unless a test hands in its own.
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    BatchSink(std::shared_ptr<Shared> shared, std::size_t batch_size, Duration linger, Backpressure backpressure,
              Now now = {});

    void on_event(const StreamEvent& event);
    void on_ring_event(const RingEvent& event);
    DrainPassResult scope_drain(const DrainPass& step);
    void flush();
    void fail(StreamError error);
    void finish();

private:
    struct Accum;
    void end(std::optional<StreamError> error);

    Backpressure backpressure_;
    Duration linger_;
    Now now_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Accum> accum_;
    std::size_t batch_size_;
};

struct Pending {};
struct EndOfStream {};
using Poll = std::variant<Pending, columnar::RecordBatch, StreamError, EndOfStream>;

class RecordBatchStream {
public:
    RecordBatchStream(std::shared_ptr<Shared> shared, std::shared_ptr<StreamingClient> streaming_client,
                      std::weak_ptr<client::StreamingState> state, std::uint64_t generation);
    ~RecordBatchStream();
    RecordBatchStream(const RecordBatchStream&) = delete;
    RecordBatchStream& operator=(const RecordBatchStream&) = delete;

    // A queued batch (oldest first), then the held error once, then the end once the
    // session finished or the stream closed; else stores `waker` and is Pending.
    Poll poll_next_batch(const Waker& waker);
    std::uint64_t dropped() const noexcept { return shared_->dropped.load(); }
    const std::shared_ptr<const columnar::Schema>& schema() const noexcept { return shared_->schema; }
    // Any thread, any time, also while another thread polls: wakes everything, then tears
    // the session down once.
    void close_shared();
    // Destroying the stream does the same.
    void close();

private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<StreamingClient> streaming_client_;
    std::weak_ptr<client::StreamingState> state_;
    std::uint64_t generation_;
    std::once_flag teardown_once_;
    std::atomic<bool> closed_{false};
};

class BatchReaderBuilder {
public:
    explicit BatchReaderBuilder(client::Client& client) : client_(&client) {}

    BatchReaderBuilder& batch_size(std::size_t rows) noexcept {
        batch_size_ = clamp_batch_size(rows);
        return *this;
    }
    BatchReaderBuilder& linger(Duration d) noexcept {
        linger_ = d;
        return *this;
    }
    BatchReaderBuilder& backpressure(Backpressure b) noexcept {
        backpressure_ = b;
        return *this;
    }

    // Starts the batch-mode session; the client's refusal unchanged, nothing left running.
    // Starts the session; `stop` ends its connect and login (Client::start_streaming_batches).
    Result<std::unique_ptr<RecordBatchStream>> build(util::Stop stop);

private:
    Backpressure backpressure_;
    Duration linger_ = Duration::from_millis(50);
    client::Client* client_;
    std::size_t batch_size_ = kDefaultBatchSize;
};

}  // namespace corvexa::client::batch_reader
