#include "corvexa/orva/stream/row_places.hpp"

#include <limits>

namespace corvexa::orva::stream {

namespace {

constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();

}  // namespace

void RowPlaces::open(void* base, std::size_t row_bytes, std::size_t ready, std::size_t capacity) noexcept {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    base_ = static_cast<std::byte*>(base);
    row_bytes_ = row_bytes;
    ready_ = ready;
    capacity_ = capacity;
}

void RowPlaces::ready(std::size_t ready) noexcept {
    const std::lock_guard lock(mutex_);
    ready_ = ready;
}

void RowPlaces::close() noexcept {
    const std::lock_guard lock(mutex_);
    close_locked();
}

void RowPlaces::close_locked() noexcept {
    closed_ = true;
    base_ = nullptr;
    placed_.notify_all();
}

void* RowPlaces::record(std::size_t index, std::size_t rows, bool want_place) {
    std::unique_lock lock(mutex_);
    if (closed_) return nullptr;
    if (index >= counts_.size()) counts_.resize(index + 1, kUnknown);
    if (counts_[index] != kUnknown && counts_[index] != rows) {
        close_locked();  // cannot happen: a chunk has one table
        return nullptr;
    }
    counts_[index] = rows;
    const std::size_t known = offsets_.size();
    while (offsets_.size() < counts_.size() && counts_[offsets_.size()] != kUnknown) {
        offsets_.push_back(known_rows_);
        known_rows_ += counts_[offsets_.size() - 1];
    }
    if (offsets_.size() > known) placed_.notify_all();
    if (!want_place || !base_ || rows == 0) return nullptr;
    // Decoding into a vector of its own would cost this chunk's rows a second copy, made
    // on the folding thread, and twice their pages.
    if (index >= offsets_.size() &&
        !placed_.wait_for(lock, wait_, [&] { return closed_ || index < offsets_.size(); }))
        return nullptr;
    if (!base_) return nullptr;
    if (offsets_[index] > capacity_ || capacity_ - offsets_[index] < rows) {
        close_locked();  // this chunk and every one after it lie beyond the storage
        return nullptr;
    }
    if (offsets_[index] + rows > ready_) return nullptr;
    return base_ + offsets_[index] * row_bytes_;
}

}  // namespace corvexa::orva::stream
