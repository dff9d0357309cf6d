#pragma once
// The chunk a streamed attempt decodes while its handler works on the one before. Its
// decode is lent to the decode pool (stream/decode_pool.hpp) as soon as its message is in
// and taken back in arrival order: one chunk at most is decoded ahead, so an attempt holds
// the rows of two chunks at the most, the handler's and the next. A stop (the pull's, the
// handler's answer, the attempt's end) ends the decode ahead at the row decoder's next
// look at it, and its rows are dropped undelivered.
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "corvexa/columns.hpp"
#include "corvexa/orva/decode/row_parts.hpp"
#include "corvexa/orva/decode/stop.hpp"
#include "corvexa/orva/proto/response.hpp"
#include "corvexa/orva/stream/decode_pool.hpp"
#include "corvexa/orva/stream/streamed_chunks.hpp"

namespace corvexa::orva::detail {

// One chunk of a streamed attempt as rows, or none once `stop` is requested: its decode
// ends at the row decoder's next look at it.
template <class T>
std::optional<Result<Ticks<T>>> typed_chunk(stream::StreamedChunks<T>& chunks, proto::ResponseData chunk,
                                            std::size_t max, const std::stop_token& stop) {
    if (stop.stop_requested()) return std::nullopt;
    const decode::StopScope scope(stop);
    // The stream hands its chunks on one at a time: the pool's other threads read a large
    // one's rows beside this one.
    const decode::RowHelperScope helpers(stream::decode_pool_helpers());
    try {
        return chunks.next(std::move(chunk), max);
    } catch (const decode::Stopped&) {
        return std::nullopt;
    }
}

// What the chunks of one attempt share: the header list they are read against, and the
// stop of their decodes.
template <class T>
struct AheadLane {
    stream::StreamedChunks<T> chunks;
    std::stop_source stop;
};

// The decode of one chunk, lent: a pool thread or the attempt runs it, once.
template <class T>
class AheadChunk final : public stream::PooledJob {
public:
    AheadChunk(std::shared_ptr<AheadLane<T>> lane, proto::ResponseData chunk, std::size_t max)
        : lane_(std::move(lane)), chunk_(std::move(chunk)), max_(max) {}

    void run() noexcept override {
        try {
            out_ = typed_chunk<T>(lane_->chunks, std::move(chunk_), max_, lane_->stop.get_token());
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
    std::optional<Result<Ticks<T>>> out_;
    std::exception_ptr error_;
};

// The read-ahead of one attempt, on its strand. Its end stops and drops the chunk decoded
// ahead: a queued decode never runs, a running one is waited for (it ends at its next look
// at the stop).
template <class T>
class ReadAhead {
public:
    explicit ReadAhead(const std::stop_token& pull_stop)
        : lane_(std::make_shared<AheadLane<T>>()), link_(pull_stop, Forward{lane_}) {}
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead() { drop(); }

    // Lends the decode of the attempt's next chunk; the one before has been taken.
    void lend(proto::ResponseData chunk, std::size_t max) {
        pending_ = std::make_shared<AheadChunk<T>>(lane_, std::move(chunk), max);
        // Without a pool in this process take() decodes it.
        (void)stream::submit_to_decode_pool(pending_);
    }

    // The rows of the chunk lent last.
    std::optional<Result<Ticks<T>>> take() {
        std::shared_ptr<AheadChunk<T>> job = std::move(pending_);
        return job->take();
    }

    void drop() noexcept {
        lane_->stop.request_stop();
        if (pending_) (void)pending_->withdraw();
        pending_.reset();
    }

private:
    struct Forward {
        std::shared_ptr<AheadLane<T>> lane;
        void operator()() const noexcept { lane->stop.request_stop(); }
    };

    std::shared_ptr<AheadLane<T>> lane_;
    std::stop_callback<Forward> link_;
    std::shared_ptr<AheadChunk<T>> pending_;
};

}  // namespace corvexa::orva::detail
