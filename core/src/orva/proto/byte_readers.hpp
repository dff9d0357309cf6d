#pragma once
// Forward-only byte sources for the response decoder: one contiguous span, or the
// pieces of a receive buffer. Both give identical varint results, including the
// failures, so a message decodes the same however it was split.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace corvexa::orva::proto::detail {

inline constexpr std::size_t kMaxVarintLen = 10;

// Accumulates one varint byte at position i. Returns true when the varint is complete;
// sets `ok` false when the tenth byte would overflow 64 bits.
inline bool varint_step(std::uint64_t& v, std::size_t i, std::uint8_t b, bool& ok) noexcept {
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b >= 0x80) return false;
    ok = !(i == kMaxVarintLen - 1 && b >= 0x02);
    return true;
}

class SpanReader {
public:
    explicit SpanReader(std::span<const std::uint8_t> s) noexcept : p_(s.data()), end_(s.data() + s.size()) {}

    std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }

    // False for a varint longer than ten bytes, cut off, or above 64 bits.
    bool read_varint(std::uint64_t& out) noexcept {
        if (p_ != end_ && *p_ < 0x80) {
            out = *p_++;
            return true;
        }
        return read_varint_slow(out);
    }

    // Callers have checked n <= remaining().
    void advance(std::size_t n) noexcept { p_ += n; }
    const std::uint8_t* data() const noexcept { return p_; }
    template <class Bytes>
    void append_to(Bytes& out, std::size_t n) {
        out.insert(out.end(), p_, p_ + n);
        p_ += n;
    }

private:
    bool read_varint_slow(std::uint64_t& out) noexcept {
        std::uint64_t v = 0;
        const std::size_t avail = std::min(kMaxVarintLen, remaining());
        for (std::size_t i = 0; i < avail; ++i) {
            bool ok = true;
            if (varint_step(v, i, p_[i], ok)) {
                if (!ok) return false;
                p_ += i + 1;
                out = v;
                return true;
            }
        }
        return false;
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

class PiecesReader {
public:
    explicit PiecesReader(std::span<const std::span<const std::uint8_t>> pieces) noexcept : pieces_(pieces) {
        for (const auto& p : pieces_) remaining_ += p.size();
    }

    std::size_t remaining() const noexcept { return remaining_; }

    bool read_varint(std::uint64_t& out) noexcept {
        std::uint64_t v = 0;
        const std::size_t avail = std::min(kMaxVarintLen, remaining_);
        for (std::size_t i = 0; i < avail; ++i) {
            bool ok = true;
            if (varint_step(v, i, next_byte(), ok)) {
                if (!ok) return false;
                out = v;
                return true;
            }
        }
        return false;
    }

    void advance(std::size_t n) noexcept {
        take(n, [](const std::uint8_t*, std::size_t) {});
    }
    template <class Bytes>
    void append_to(Bytes& out, std::size_t n) {
        out.reserve(out.size() + n);
        take(n, [&](const std::uint8_t* p, std::size_t k) { out.insert(out.end(), p, p + k); });
    }

private:
    // Moves past exhausted (and empty) pieces.
    void settle() noexcept {
        while (idx_ < pieces_.size() && pos_ == pieces_[idx_].size()) {
            ++idx_;
            pos_ = 0;
        }
    }
    std::uint8_t next_byte() noexcept {
        settle();
        --remaining_;
        return pieces_[idx_][pos_++];
    }
    template <class Sink>
    void take(std::size_t n, Sink&& sink) {
        remaining_ -= n;
        while (n > 0) {
            settle();
            const std::size_t k = std::min(n, pieces_[idx_].size() - pos_);
            sink(pieces_[idx_].data() + pos_, k);
            pos_ += k;
            n -= k;
        }
    }

    std::span<const std::span<const std::uint8_t>> pieces_;
    std::size_t idx_ = 0;
    std::size_t pos_ = 0;
    std::size_t remaining_ = 0;
};

}  // namespace corvexa::orva::proto::detail
