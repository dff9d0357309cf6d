#pragma once
// Where the chunks of one collection go in the storage reserved for its rows (RowStore's
// Reserved state), so that a chunk decoded apart is decoded straight into its place
// there, instead of into a vector of its own that is copied when it is folded: the pull's
// rows are then written once, and the pages they fill are faulted in by the threads that
// decode them. A chunk's place begins where the rows of every chunk before it end, so it
// is known once each earlier chunk's row count is: decodes record their chunk's count as
// soon as the table is read, and the folding thread every count as it folds. A decode
// that finds an earlier count missing waits for it a little (kPlaceWait): that chunk is
// most often being read on another thread and a moment from recording it.
//
// Places are counted in rows and handed out as bytes, so one type serves every record
// type. Shared by the folding thread and the decode pool's threads.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>
#include "corvexa/util/library_mutex.hpp"

namespace corvexa::orva::stream {

class RowPlaces {
public:
    // About the time a full-size chunk takes from its first decompressed byte to its count.
    static constexpr std::chrono::milliseconds kPlaceWait{3};

    // `wait` replaces kPlaceWait, for a test.
    explicit RowPlaces(std::chrono::milliseconds wait = kPlaceWait) noexcept : wait_(wait) {}

    // Places are handed out from now on in `capacity` rows of `row_bytes` each from `base`,
    // storage the caller owns and keeps until close() or its own end, of which the first
    // `ready` rows may be written now (see ready()).
    void open(void* base, std::size_t row_bytes, std::size_t ready, std::size_t capacity) noexcept;
    // The first `ready` rows may be written from now on (a vector's size grown over them):
    // a place that would end past them is not handed out, yet later ones may be.
    void ready(std::size_t ready) noexcept;
    // No place is handed out any more (the storage is outgrown or given up).
    void close() noexcept;

    // Chunk `index` (in folding order) has `rows` rows. With `want_place`, its place when
    // it has one: storage for exactly `rows` rows past every row the chunks before it
    // fold, none of which is written by anyone else. A count before it that is still
    // missing is waited for up to kPlaceWait; without it the chunk has no place (null),
    // nor when its place would end past the rows ready. One that would end past the
    // capacity closes the places: every chunk after it would too.
    void* record(std::size_t index, std::size_t rows, bool want_place);

private:
    void close_locked() noexcept;

    const std::chrono::milliseconds wait_;
    util::Mutex mutex_;
    util::CondVar placed_;
    std::vector<std::size_t> counts_;   // per chunk, kUnknown until recorded
    std::vector<std::size_t> offsets_;  // where each chunk of the known prefix begins
    std::size_t known_rows_ = 0;        // the rows of that prefix
    std::byte* base_ = nullptr;
    std::size_t row_bytes_ = 0;
    std::size_t ready_ = 0;
    std::size_t capacity_ = 0;
    bool closed_ = false;
};

}  // namespace corvexa::orva::stream
