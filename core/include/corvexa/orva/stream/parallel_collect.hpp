#pragma once
// A typed collection whose chunks are decoded on the decode pool while the stream goes on
// receiving, and folded strictly in arrival order: the rows, the root symbols, the
// errors and their ranking are those of TypedCollect fed one chunk at a time.
//
// Until the first header list is known, chunks are folded in place (later chunks are read
// against that list). Afterwards each chunk becomes a job; accept() folds the jobs that
// are done, oldest first, and when too many are outstanding it takes the oldest itself.
// A chunk's failure surfaces when its turn to be folded comes, so the caller must
// settle() before finishing, and settle() before reporting a failure of the stream
// itself: a chunk that arrived before the stream failed and is itself bad outranks it.
//
// A stop (stop_when) drops the work in hand: from then on nothing is folded, queued
// chunks are never decoded, and a chunk being decoded, here or on the pool, stops at the
// decoder's next look at it (decode/stop.hpp); accept() and settle() report the
// cancellation. Dropping the collection does the same to what it still has out.
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvexa/error.hpp"
#include "corvexa/orva/decode/stop.hpp"
#include "corvexa/orva/decode/transport.hpp"
#include "corvexa/orva/stream/decode_pool.hpp"
#include "corvexa/orva/stream/typed_collect.hpp"
#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/timeline.hpp"

namespace corvexa::orva::stream {

// What ParallelCollect drives: a collection fed one chunk at a time (accept), that can
// also fold a chunk decoded apart (fold_decoded) once lendable() says its header list is
// fixed and its chunks are read one by one; adopt_headers() fixes that list ahead of the
// chunk that carries it, when it can. Its TypedCollect (collection()) holds the header
// list, the chunk count, the places chunks are decoded into and the decode of a chunk
// apart. A collection that may stop
// reading chunks one by one while some are out says so with kRefolds: fold_decoded is then
// also handed the chunk as it arrived, to accept it instead.
template <class S>
concept LendingCollection = requires(S& s, proto::ResponseData chunk, typename S::Collect::Decoded& d) {
    { s.accept(std::move(chunk), std::size_t{}) } -> std::same_as<VoidResult>;
    { s.fold_decoded(d, std::move(chunk), std::size_t{}) } -> std::same_as<VoidResult>;
    { s.lendable() } -> std::convertible_to<bool>;
    { s.adopt_headers(std::span<const std::string_view>{}) } -> std::convertible_to<bool>;
    { s.release_spare() } noexcept;
    { s.collection() } -> std::same_as<typename S::Collect&>;
    { S::kRefolds } -> std::convertible_to<bool>;
};

// A TypedCollect with the flag it sets once rows are held.
template <class T, class Decoder = decode::RowDecoder<T>>
class TypedLending {
public:
    using Collect = TypedCollect<T, Decoder>;
    static constexpr bool kRefolds = false;

    explicit TypedLending(bool& rows_seen) : rows_seen_(&rows_seen) {}

    Collect& collection() noexcept { return collect_; }
    VoidResult accept(proto::ResponseData chunk, std::size_t max) { return collect_.accept(std::move(chunk), max, *rows_seen_); }
    VoidResult fold_decoded(typename Collect::Decoded& chunk, proto::ResponseData&&, std::size_t) {
        return collect_.fold_decoded(chunk, *rows_seen_);
    }
    bool lendable() const noexcept { return collect_.headers_fixed(); }
    bool adopt_headers(std::span<const std::string_view> headers) { return collect_.adopt_headers(headers); }
    void release_spare() noexcept { collect_.release_spare(); }

    Result<TypedBand<T>> finish() && { return std::move(collect_).finish_pull(); }

private:
    Collect collect_;
    bool* rows_seen_;
};

template <LendingCollection Sink>
class ParallelCollect {
    using Collect = typename Sink::Collect;
    using Decoded = typename Collect::Decoded;
    static constexpr bool kRefolds = Sink::kRefolds;

public:
    template <class... Args>
    explicit ParallelCollect(Args&&... args) : sink_(std::forward<Args>(args)...) {}
    ParallelCollect(const ParallelCollect&) = delete;
    ParallelCollect& operator=(const ParallelCollect&) = delete;
    ~ParallelCollect() {
        stop_.request_stop();
        for (const auto& job : pending_) job->withdraw();
    }

    // Ends the collection's work once `stop` is requested, from whichever thread requests it.
    void stop_when(std::stop_token stop) { linked_.emplace(std::move(stop), StopAll{&stop_}); }

    // As the sink's accept, except that a chunk decoded on the pool reports its failure
    // from a later accept() or from settle().
    VoidResult accept(proto::ResponseData chunk, std::size_t max_message_size) {
        if (stopped()) return stopped_result();
        const std::size_t workers = decode_pool_workers();
        if (workers > 0 && !adoption_tried_ && !sink_.lendable()) {
            adoption_tried_ = true;
            adopt_headers_of(chunk, max_message_size);
        }
        if (workers == 0 || !sink_.lendable()) {
            if (auto settled = settle(); !settled) return settled;
            VoidResult accepted = accept_here(std::move(chunk), max_message_size);
            sink_.release_spare();  // done with the chunk; later ones are mostly lent
            return accepted;
        }
        Collect& collection = sink_.collection();
        auto job = std::make_shared<Job>(std::move(chunk), max_message_size, collection.header_list(),
                                         collection.row_places(), collection.chunk_count() + pending_.size(),
                                         kRefolds || tentative_, stop_.get_token());
        pending_bytes_ += job->bytes;
        pending_table_bytes_ += job->table_bytes;
        pending_.push_back(job);
        collection.expect_rows(pending_table_bytes_, pending_.size());
        util::timeline::note(util::timeline::Mark::queued, job->index());
        if (!submit_to_decode_pool(job)) run_here(*job);
        const std::size_t limit = 2 * workers + 2;
        while (!pending_.empty() &&
               (pending_.front()->done() || pending_.size() > limit || pending_bytes_ > kPendingBytes))
            if (auto folded = fold_front(); !folded) return folded;
        return {};
    }

    // Every outstanding chunk folded in order; the first failure among them, if any.
    VoidResult settle() {
        while (!pending_.empty())
            if (auto folded = fold_front(); !folded) return folded;
        return {};
    }

    // Whether accept() or settle() has reported a failure.
    bool failed() const noexcept { return failed_; }

    // The collection, to finish once settle() succeeded.
    Sink& sink() noexcept { return sink_; }

private:
    // The message bytes the chunks out may hold together: large messages mean fewer of them
    // out, so what waits to be decoded stays the same whatever the message size.
    static constexpr std::size_t kPendingBytes = std::size_t{4} << 20;

    class Job final : public PooledJob {
    public:
        Job(proto::ResponseData chunk, std::size_t max, const HeaderList& headers, RowPlaces* places,
            std::size_t index, bool keep_chunk, std::stop_token stop)
            : bytes(chunk.compressed_data.size()),
              table_bytes(std::max(bytes, static_cast<std::size_t>(std::max(chunk.original_size, 0)))),
              chunk_(std::move(chunk)),
              max_(max),
              headers_(&headers),
              places_(places),
              index_(index),
              keep_chunk_(keep_chunk),
              stop_(std::move(stop)) {}
        // On a pool thread.
        void run() noexcept override { decode(thread_chunk_scratch()); }

        // An exception is carried to the thread that folds the chunk; an allocation failure
        // as the result's flag, not as the exception: many chunks refused at once would each
        // hold one, and once the C++ runtime's small reserve for exceptions thrown without
        // memory is used up, the next throw ends the process.
        void decode(decode::ChunkView& scratch) noexcept {
            // A queued chunk a pool thread takes after the stop is dropped before its
            // decompression, the part of a decode that never looks at the stop.
            if (stop_.stop_requested()) return;
            util::timeline::note(util::timeline::Mark::decode_start, index_);
            const decode::StopScope scope(stop_);
            try {
                // Read in place: a chunk the sink may want again is never copied. One it
                // will not want again gives up its message bytes once it is unpacked.
                result = Collect::decode_apart(chunk_, max_, *headers_, index_, scratch, places_,
                                               keep_chunk_ ? nullptr : &chunk_.compressed_data);
            } catch (const std::bad_alloc&) {
                result = Collect::refused_for_memory(0, bytes);
            } catch (...) {
                thrown = std::current_exception();
            }
            if (!keep_chunk_) chunk_ = {};
            util::timeline::note(util::timeline::Mark::decode_end, index_);
        }
        std::size_t index() const noexcept { return index_; }
        const std::size_t bytes;        // the message's, as it arrived
        const std::size_t table_bytes;  // its table's, as announced
        Decoded result;
        std::exception_ptr thrown;
        proto::ResponseData chunk_;  // as it arrived, while the sink may want it again
        std::size_t max_;

    private:
        const HeaderList* headers_;  // the sink's, fixed while jobs are out
        RowPlaces* places_;                     // the sink's, which outlives every job's run
        std::size_t index_;
        bool keep_chunk_;  // the chunk may have to be accepted instead
        std::stop_token stop_;  // the collection's
    };

    struct StopAll {
        std::stop_source* stop;
        void operator()() const noexcept { stop->request_stop(); }
    };

    bool stopped() const noexcept { return stop_.stop_requested(); }
    VoidResult stopped_result() {
        failed_ = true;
        return std::unexpected(util::cancelled_error());
    }

    // The sink's own accept, which a stop ends as it ends a lent chunk's decode.
    VoidResult accept_here(proto::ResponseData chunk, std::size_t max) {
        const std::stop_token stop = stop_.get_token();
        const decode::StopScope scope(stop);
        try {
            return remember(sink_.accept(std::move(chunk), max));
        } catch (const decode::Stopped&) {
            return stopped_result();
        }
    }

    // The first chunk, when it has a header list, is read here only as far as its headers,
    // which the collection then takes as its own: the chunk is lent like the ones after it
    // instead of being decoded on this thread while they wait. Usually the first bytes of
    // its payload tell them; otherwise the chunk is read whole, and one that does not read
    // leaves the collection as it was. Either way a chunk that turns out bad reports the
    // error accepting it would. Tried on the first chunk only: a chunk without headers
    // would be read twice for nothing, and so would every chunk of a collection that
    // stopped lending.
    void adopt_headers_of(const proto::ResponseData& chunk, std::size_t max_message_size) {
        if (auto headers = decode::leading_headers(chunk, max_message_size)) {
            const std::vector<std::string_view> names(headers->begin(), headers->end());
            tentative_ = sink_.adopt_headers(names);
            return;
        }
        if (decode::decode_chunk_view_in_place(chunk, max_message_size, scratch_))
            (void)sink_.adopt_headers(scratch_.table().headers());
        scratch_.release_spare();
    }

    VoidResult fold_front() {
        if (stopped()) return stopped_result();
        std::shared_ptr<Job> job = std::move(pending_.front());
        pending_.pop_front();
        pending_bytes_ -= job->bytes;
        pending_table_bytes_ -= job->table_bytes;
        run_here(*job);
        if (stopped()) return stopped_result();
        if (job->thrown) std::rethrow_exception(job->thrown);
        if (std::exchange(tentative_, false) && job->result.headers_differ) return accept_in_place(std::move(job));
        VoidResult folded = remember(sink_.fold_decoded(job->result, std::move(job->chunk_), job->max_));
        // The message's bytes go back now, kept for the next message, though a pool thread
        // may hold the job a while longer.
        proto::MessageBytes().swap(job->chunk_.compressed_data);
        return folded;
    }

    // The first chunk's header list was longer than its first bytes showed (a header after
    // its rows): the list the chunks out were read against is forgotten, and `first` and
    // every chunk out are accepted here in order, as they arrived, the first fixing the
    // list as accepting it alone would have. Later chunks are lent again.
    VoidResult accept_in_place(std::shared_ptr<Job> first) {
        std::deque<std::shared_ptr<Job>> jobs = std::exchange(pending_, {});
        pending_bytes_ = 0;
        pending_table_bytes_ = 0;
        jobs.push_front(std::move(first));
        for (const auto& job : jobs) job->withdraw();  // none runs against the old list any more
        sink_.collection().forget_headers();
        for (const auto& job : jobs) {
            VoidResult accepted = accept_here(std::move(job->chunk_), job->max_);
            sink_.release_spare();
            if (!accepted) return accepted;
        }
        return {};
    }

    // Runs `job` here when no pool thread has started it, else waits for it. Here means the
    // collection's own view: the runtime's threads take turns driving the collection, and
    // a view on each of them would keep a full-size chunk's buffers per thread.
    void run_here(Job& job) {
        if (!job.claim()) {
            util::timeline::note(util::timeline::Mark::wait_start, job.index());
            job.run_or_wait();
            util::timeline::note(util::timeline::Mark::wait_end, job.index());
            return;
        }
        job.decode(scratch_);
        scratch_.release_spare();  // the result borrows nothing from it
        job.complete();
    }

    VoidResult remember(VoidResult r) {
        if (!r) failed_ = true;
        return r;
    }

    Sink sink_;
    decode::ChunkView scratch_;  // for the chunks decoded here
    std::deque<std::shared_ptr<Job>> pending_;
    std::size_t pending_bytes_ = 0;        // of the jobs in pending_
    std::size_t pending_table_bytes_ = 0;  // their tables', as announced
    bool adoption_tried_ = false;     // adopt_headers_of ran
    // The header list was taken from the first chunk's first bytes and that chunk is not
    // folded yet: the chunks out keep what arrived, in case the list turns out longer.
    bool tentative_ = false;
    bool failed_ = false;
    std::stop_source stop_;  // the collection's own, requested by the pull's (linked_) or at its end
    std::optional<std::stop_callback<StopAll>> linked_;
};

// The outcome of a collection whose stream drained with `drained`: the outstanding chunks
// settled, and a chunk that arrived before a failure of the stream, bad itself, reported
// instead of that failure.
template <class Collect>
VoidResult settle_after(Collect& collect, VoidResult drained) {
    if (drained || collect.failed()) return drained ? collect.settle() : drained;
    if (auto settled = collect.settle(); !settled) return settled;
    return drained;
}

}  // namespace corvexa::orva::stream
