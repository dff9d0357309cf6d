#pragma once
// The chunks a streamed attempt decodes while its handler works on the one before. A
// chunk's decode has two halves, both lent to the decode pool (stream/decode_pool.hpp):
// its unpacking (the zstd output and the view of its rows), lent as soon as its message is
// in, and its rows, lent once every chunk before it has been taken back. So the rows of
// the handler's next chunk are read beside the unpacking of the one after it, and an
// attempt holds the rows of two chunks at the most (the handler's and the next) and the
// unpacked bytes of two. Chunks are taken back in arrival order. A stop (the pull's, the
// handler's answer, the attempt's end) ends the decodes ahead at the row decoder's next
// look at it, and their rows are dropped undelivered.
//
// The states of one chunk (AheadChunk). Only the attempt, on its strand, calls lend(),
// take() and drop(); each half is a PooledJob, run once by whoever claims it first (a pool
// thread that pops it, or the attempt in take()). The job's claim and done, with the
// chunk's gate (kUnpacked | kAllowed), order every hand-over below; the read-ahead takes no
// lock of its own (a lend passes the pool's queue lock). Its view is
// lane.views[index % kChunksAhead]; `chunk`, `unpacked`, `out` and `error` are its State's.
//
//   lent whole     lend() with no chunk pending: its Rows job is lent, and whoever runs it
//                  runs the Unpack first on the same thread (that unpack sets kUnpacked, but
//                  nothing sets kAllowed, so it lends nothing). It goes on as rows running.
//   unpack queued  lend() behind the one chunk pending: its Unpack job is lent, its Rows job
//                  not. Nothing touches its view.
//   unpacking      a pool thread claimed the Unpack (or a Rows job runs it, see rows
//                  running): that thread alone writes the view, `chunk`, and `unpacked` or
//                  `error`.
//   unpacked       the Unpack ended first (kUnpacked): nothing touches the view, which holds
//                  the chunk's zstd output and the view of its rows.
//   allowed        take() of the chunk before it called rows_allowed() (kAllowed). Whichever
//                  of rows_allowed() and the Unpack's end sets the second bit lends the Rows
//                  job: the attempt when the chunk is unpacked, else the thread unpacking it,
//                  as it ends. So the rows are lent once.
//   rows running   a pool thread claimed the Rows job, or take() did (lent or not yet). It
//                  waits for the Unpack, claiming it when nobody has, then alone reads the
//                  view's rows into `out` or `error` and gives back the view's block; a large
//                  chunk's parts are read beside it by other pool threads, all ended before
//                  it ends. It alone touches the header list (lane.chunks), as no other chunk
//                  is allowed or lent whole until this one is taken.
//   taken          take() returned: both halves done. Nothing touches the view; it goes to
//                  the chunk kChunksAhead after this one, which may_lend() lets the attempt
//                  lend only now.
//   withdrawn      drop(): the stop is requested, then each half is claimed when nobody has
//                  begun it (it never runs) or waited for while it runs. An Unpack ending
//                  then may still lend the Rows job, which is claimed already and which the
//                  pool drops unrun. Nothing touches the view afterwards.
//
// What ends a chunk early:
//   a stop         the pull's (forwarded to lane.stop) or drop()'s. An Unpack not begun
//                  leaves the chunk packed (`unpacked` none); one running ends its zstd
//                  output, which does not look at the stop. A Rows job not begun, or after an
//                  Unpack that saw the stop, reads nothing; one running ends at the row
//                  decoder's next look at it (decode::StopScope). take() then gives none and
//                  the attempt fails as cancelled. A chunk taken is the attempt's, which hands
//                  the handler nothing once it sees the stop.
//   an exception   from either half (an allocation the decode does not turn into an error):
//                  kept in `error`; a Rows job after an Unpack that threw reads nothing.
//                  take() rethrows it on the attempt, after the chunks before it, and the
//                  attempt's end withdraws the chunks after it. A decode error (a malformed
//                  chunk, drifted headers) is the chunk's `out`, taken the same way.
//   the stream's   failure, or its end, never reaches the read-ahead: the attempt lends no
//   failure        more, takes and delivers the chunks lent in order and reports the failure
//                  after the last (stream_attempt); a chunk that fails itself, the handler's
//                  stop or the pull's ends the attempt first, and its end withdraws the rest.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stop_token>
#include <utility>

#include "corvexa/columns.hpp"
#include "corvexa/orva/decode/row_parts.hpp"
#include "corvexa/orva/decode/stop.hpp"
#include "corvexa/orva/decode/transport.hpp"
#include "corvexa/orva/proto/response.hpp"
#include "corvexa/orva/stream/decode_pool.hpp"
#include "corvexa/orva/stream/streamed_chunks.hpp"

namespace corvexa::orva::detail {

// Chunks lent and not taken back, at most: the next one's rows and the unpacking of the
// one after it.
inline constexpr std::size_t kChunksAhead = 2;

// What a read-ahead lends of a chunk: its rows job with the unpacking in it, its unpacking
// alone, or its rows job after that.
enum class AheadLend : std::uint8_t { Whole, Unpack, Rows };

// What a read-ahead tells its watch (a test's; the library's watches nothing, at no cost):
// each lend of a chunk's half, on the thread that lends it, and on the attempt, each chunk
// lent with its view and each chunk taken or withdrawn, its view back.
struct NoAheadWatch {
    void lent(std::size_t /*index*/, AheadLend /*what*/) const noexcept {}
    void view_lent(std::size_t /*index*/) const noexcept {}
    void view_back(std::size_t /*index*/) const noexcept {}
};

// What the chunks of one attempt share: the header list they are read against, a view
// for each chunk out, and the stop of their decodes.
template <class T, class Watch = NoAheadWatch>
struct AheadLane {
    explicit AheadLane(Watch w) : watch(std::move(w)) {}

    stream::StreamedChunks<T> chunks;
    // The chunk at index i in views[i % kChunksAhead]: its rows are read before the chunk
    // kChunksAhead after it is lent.
    std::array<decode::ChunkView, kChunksAhead> views{decode::ChunkView(decode::ChunkView::Output::Lent),
                                                      decode::ChunkView(decode::ChunkView::Output::Lent)};
    std::stop_source stop;
    [[no_unique_address]] Watch watch;
};

// One chunk of an attempt, lent: its unpacking, then its rows, each run once by a pool
// thread or by the attempt.
template <class T, class Watch = NoAheadWatch>
class AheadChunk {
public:
    AheadChunk(std::shared_ptr<AheadLane<T, Watch>> lane, proto::ResponseData chunk, std::size_t max, std::size_t index)
        : state_(std::make_shared<State>(std::move(lane), std::move(chunk), max, index)),
          unpack_(std::make_shared<Unpack>(state_)),
          rows_(std::make_shared<Rows>(state_, unpack_)) {
        unpack_->rows = rows_;
    }

    // Lends its unpacking alone: its rows wait for rows_allowed().
    void lend_unpack() noexcept { lend(*state_, unpack_, AheadLend::Unpack); }

    // Lends both halves as one job, for a chunk whose rows may be read at once: its rows
    // job unpacks it first.
    void lend_whole() noexcept { lend(*state_, rows_, AheadLend::Whole); }

    // Every chunk before it has been taken: its rows are read once it is unpacked (lent
    // at once when it is; else its unpacking lends them as it ends).
    void rows_allowed() noexcept {
        if (state_->gate.fetch_or(kAllowed, std::memory_order_acq_rel) & kUnpacked)
            lend(*state_, rows_, AheadLend::Rows);
    }

    // The rows, read here when no pool thread has begun them; none once stopped. An
    // exception of the decode (an allocation refused) is rethrown here, on the attempt.
    std::optional<Result<Ticks<T>>> take() {
        rows_->run_or_wait();
        state_->lane->watch.view_back(state_->index);
        if (state_->error) std::rethrow_exception(state_->error);
        return std::move(state_->out);
    }

    // Neither half runs again nor is running.
    void withdraw() noexcept {
        (void)rows_->withdraw();
        (void)unpack_->withdraw();
        state_->lane->watch.view_back(state_->index);
    }

private:
    struct State;

    // A job the pool could not queue (its queue could not grow) is run by take().
    static void lend(State& state, std::shared_ptr<stream::PooledJob> job, AheadLend what) noexcept {
        state.lane->watch.lent(state.index, what);
        try {
            (void)stream::submit_to_decode_pool(std::move(job));
        } catch (const std::bad_alloc&) {
        }
    }

    static constexpr int kUnpacked = 1;
    static constexpr int kAllowed = 2;

    struct State {
        State(std::shared_ptr<AheadLane<T, Watch>> l, proto::ResponseData c, std::size_t m, std::size_t i)
            : lane(std::move(l)), chunk(std::move(c)), max(m), index(i) {}
        decode::ChunkView& view() noexcept { return lane->views[index % kChunksAhead]; }

        std::shared_ptr<AheadLane<T, Watch>> lane;
        proto::ResponseData chunk;
        std::size_t max;
        std::size_t index;
        std::atomic<int> gate{0};            // kUnpacked | kAllowed: whoever sets the second lends the rows
        std::optional<VoidResult> unpacked;  // none when stopped first
        std::optional<Result<Ticks<T>>> out;
        std::exception_ptr error;
    };

    struct Rows;

    struct Unpack final : stream::PooledJob {
        explicit Unpack(std::shared_ptr<State> s) : state(std::move(s)) {}
        void run() noexcept override {
            try {
                if (!state->lane->stop.stop_requested())
                    state->unpacked = state->lane->chunks.unpack(state->view(), std::move(state->chunk), state->max);
            } catch (...) {
                state->error = std::current_exception();
            }
            state->chunk = proto::ResponseData{};
            if (state->gate.fetch_or(kUnpacked, std::memory_order_acq_rel) & kAllowed)
                if (std::shared_ptr<Rows> next = rows.lock()) lend(*state, std::move(next), AheadLend::Rows);
        }
        std::shared_ptr<State> state;
        std::weak_ptr<Rows> rows;
    };

    struct Rows final : stream::PooledJob {
        Rows(std::shared_ptr<State> s, std::shared_ptr<Unpack> u) : state(std::move(s)), unpack(std::move(u)) {}
        void run() noexcept override {
            unpack->run_or_wait();
            if (state->error || !state->unpacked) return;  // rethrown by take(), or stopped: none
            if (!*state->unpacked) {
                state->out = std::unexpected(std::move(state->unpacked->error()));
                return;
            }
            try {
                state->out = read(state->lane->chunks, state->view(), state->index, state->lane->stop.get_token());
            } catch (...) {
                state->error = std::current_exception();
            }
        }
        std::shared_ptr<State> state;
        std::shared_ptr<Unpack> unpack;
    };

    // The rows of an unpacked chunk, or none once `stop` is requested: the read ends at
    // the row decoder's next look at it.
    static std::optional<Result<Ticks<T>>> read(stream::StreamedChunks<T>& chunks, decode::ChunkView& view,
                                                std::size_t index, const std::stop_token& stop) {
        if (stop.stop_requested()) {
            view.release_spare();
            return std::nullopt;
        }
        const decode::StopScope scope(stop);
        // The stream hands its chunks on one at a time: the pool's other threads read a
        // large one's rows beside this one.
        const decode::RowHelperScope helpers(stream::decode_pool_helpers());
        try {
            return chunks.rows_of(view, index);
        } catch (const decode::Stopped&) {
            return std::nullopt;
        }
    }

    std::shared_ptr<State> state_;
    std::shared_ptr<Unpack> unpack_;
    std::shared_ptr<Rows> rows_;
};

// The read-ahead of one attempt, on its strand. Its end stops and drops every chunk
// decoded ahead: a queued half never runs, a running one is waited for (it ends at its
// next look at the stop).
template <class T, class Watch = NoAheadWatch>
class ReadAhead {
public:
    explicit ReadAhead(const std::stop_token& pull_stop, Watch watch = Watch{})
        : lane_(std::make_shared<AheadLane<T, Watch>>(std::move(watch))), link_(pull_stop, Forward{lane_}) {}
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead() { drop(); }

    // Whether the attempt's next chunk may be lent now.
    bool may_lend() const noexcept { return pending_.size() < kChunksAhead; }
    bool empty() const noexcept { return pending_.empty(); }

    // Lends the decode of the attempt's next chunk, when may_lend(): the whole of it when
    // every chunk before it has been taken, else its unpacking.
    void lend(proto::ResponseData chunk, std::size_t max) {
        auto job = std::make_unique<AheadChunk<T, Watch>>(lane_, std::move(chunk), max, lent_);
        lane_->watch.view_lent(lent_++);
        if (pending_.empty())
            job->lend_whole();
        else
            job->lend_unpack();
        pending_.push_back(std::move(job));
    }

    // The rows of the oldest chunk lent and not taken (without a pool in this process,
    // decoded here); the next chunk's rows are lent then.
    std::optional<Result<Ticks<T>>> take() {
        std::unique_ptr<AheadChunk<T, Watch>> job = std::move(pending_.front());
        pending_.pop_front();
        std::optional<Result<Ticks<T>>> rows = job->take();
        if (!pending_.empty()) pending_.front()->rows_allowed();
        return rows;
    }

    void drop() noexcept {
        lane_->stop.request_stop();
        for (const std::unique_ptr<AheadChunk<T, Watch>>& job : pending_) job->withdraw();
        pending_.clear();
    }

private:
    struct Forward {
        std::shared_ptr<AheadLane<T, Watch>> lane;
        void operator()() const noexcept { lane->stop.request_stop(); }
    };

    std::shared_ptr<AheadLane<T, Watch>> lane_;
    std::stop_callback<Forward> link_;
    std::deque<std::unique_ptr<AheadChunk<T, Watch>>> pending_;  // in arrival order
    std::size_t lent_ = 0;
};

}  // namespace corvexa::orva::detail
