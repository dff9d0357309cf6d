#pragma once
// The chunks a streamed attempt decodes while its handler works on the one before. Each
// decode is lent to the decode pool (stream/decode_pool.hpp) as soon as its message is in,
// into a chunk view of its own, and taken back in arrival order: up to kDecodedAhead
// chunks are decoded at once, so an attempt holds the rows of kDecodedAhead + 1 chunks at
// the most, the handler's and those ahead. Until a chunk taken back has settled the
// response's header list, one chunk at most is out, as a chunk before it may set the list
// the next is held to. A stop (the pull's, the handler's answer, the attempt's end) ends
// every decode ahead at the row decoder's next look at it, and their rows are dropped
// undelivered.
#include <array>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "corvexa/columns.hpp"
#include "corvexa/orva/decode/stop.hpp"
#include "corvexa/orva/proto/response.hpp"
#include "corvexa/orva/stream/decode_pool.hpp"
#include "corvexa/orva/stream/streamed_chunks.hpp"

namespace corvexa::orva::detail {

// Chunks decoded at once ahead of a streamed attempt's handler, at most. One decode runs
// at a fraction of the pace a handler that reads every row takes a chunk at; two beside it
// keep up with such a handler while holding little more.
inline constexpr std::size_t kDecodedAhead = 2;

// One chunk of a streamed attempt as rows, read in `view`, or none once `stop` is
// requested: its decode ends at the row decoder's next look at it.
template <class T>
std::optional<Result<Ticks<T>>> typed_chunk(stream::StreamedChunks<T>& chunks, decode::ChunkView& view,
                                            proto::ResponseData chunk, std::size_t max, std::size_t index,
                                            const std::stop_token& stop) {
    if (stop.stop_requested()) return std::nullopt;
    const decode::StopScope scope(stop);
    try {
        return chunks.next_in(view, std::move(chunk), max, index);
    } catch (const decode::Stopped&) {
        return std::nullopt;
    }
}

// What the chunks of one attempt share: the header list they are read against, a chunk
// view for each chunk decoded at once, and the stop of their decodes.
template <class T>
struct AheadLane {
    struct Slot {
        decode::ChunkView view{decode::ChunkView::Output::Lent};
    };
    stream::StreamedChunks<T> chunks;
    std::array<Slot, kDecodedAhead> slots;
    std::stop_source stop;
};

// The decode of one chunk, lent: a pool thread or the attempt runs it, once.
template <class T>
class AheadChunk final : public stream::PooledJob {
public:
    AheadChunk(std::shared_ptr<AheadLane<T>> lane, proto::ResponseData chunk, std::size_t max, std::size_t index)
        : lane_(std::move(lane)), chunk_(std::move(chunk)), max_(max), index_(index) {}

    void run() noexcept override {
        try {
            decode::ChunkView& view = lane_->slots[index_ % kDecodedAhead].view;
            out_ = typed_chunk<T>(lane_->chunks, view, std::move(chunk_), max_, index_, lane_->stop.get_token());
        } catch (...) {
            error_ = std::current_exception();
        }
        chunk_ = proto::ResponseData{};
    }

    // The rows, decoded here when no pool thread has begun them; none once stopped. An
    // exception of the decode (an allocation refused) is rethrown here, on the attempt.
    std::optional<Result<Ticks<T>>> take() {
        run_or_wait();
        if (error_) std::rethrow_exception(error_);
        return std::move(out_);
    }

private:
    std::shared_ptr<AheadLane<T>> lane_;
    proto::ResponseData chunk_;
    std::size_t max_;
    std::size_t index_;  // its place in the response, and so its view: that of the chunk kDecodedAhead before
    std::optional<Result<Ticks<T>>> out_;
    std::exception_ptr error_;
};

// The read-ahead of one attempt, on its strand. Its end stops and drops every chunk
// decoded ahead: a queued decode never runs, a running one is waited for (it ends at its
// next look at the stop).
template <class T>
class ReadAhead {
public:
    explicit ReadAhead(const std::stop_token& pull_stop)
        : lane_(std::make_shared<AheadLane<T>>()), link_(pull_stop, Forward{lane_}) {}
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead() { drop(); }

    // Whether the attempt's next chunk may be lent now (see the top).
    bool may_lend() const noexcept { return pending_.size() < (settled_ ? kDecodedAhead : 1); }
    bool empty() const noexcept { return pending_.empty(); }

    // Lends the decode of the attempt's next chunk, when may_lend().
    void lend(proto::ResponseData chunk, std::size_t max) {
        auto job = std::make_shared<AheadChunk<T>>(lane_, std::move(chunk), max, lent_++);
        pending_.push_back(job);
        // Without a pool in this process take() decodes it.
        (void)stream::submit_to_decode_pool(std::move(job));
    }

    // The rows of the oldest chunk lent and not taken.
    std::optional<Result<Ticks<T>>> take() {
        std::shared_ptr<AheadChunk<T>> job = std::move(pending_.front());
        pending_.pop_front();
        std::optional<Result<Ticks<T>>> rows = job->take();
        // Read once its decode has ended: none of the chunks out writes it then.
        settled_ = lane_->chunks.settled();
        return rows;
    }

    void drop() noexcept {
        lane_->stop.request_stop();
        for (const std::shared_ptr<AheadChunk<T>>& job : pending_) (void)job->withdraw();
        pending_.clear();
    }

private:
    struct Forward {
        std::shared_ptr<AheadLane<T>> lane;
        void operator()() const noexcept { lane->stop.request_stop(); }
    };

    std::shared_ptr<AheadLane<T>> lane_;
    std::stop_callback<Forward> link_;
    std::deque<std::shared_ptr<AheadChunk<T>>> pending_;  // in arrival order
    std::size_t lent_ = 0;
    bool settled_ = false;
};

}  // namespace corvexa::orva::detail
