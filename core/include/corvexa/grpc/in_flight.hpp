#pragma once
// One claim on a channel's in-flight counter, released exactly once on destruction.
#include <atomic>
#include <cstdint>
#include <memory>

namespace corvexa::grpc {

using InFlightCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

class InFlightGuard {
public:
    InFlightGuard() = default;
    // Takes over a claim: the counter must already have been raised for it.
    static InFlightGuard adopt(InFlightCounter c) noexcept { return InFlightGuard(std::move(c)); }
    // Raises the counter and holds the claim.
    static InFlightGuard claim(InFlightCounter c) noexcept {
        c->fetch_add(1, std::memory_order_relaxed);
        return InFlightGuard(std::move(c));
    }
    InFlightGuard(InFlightGuard&& o) noexcept = default;
    InFlightGuard& operator=(InFlightGuard&& o) noexcept {
        if (this != &o) {
            release();
            c_ = std::move(o.c_);
        }
        return *this;
    }
    InFlightGuard(const InFlightGuard&) = delete;
    InFlightGuard& operator=(const InFlightGuard&) = delete;
    ~InFlightGuard() { release(); }

    void release() noexcept {
        if (c_) c_->fetch_sub(1, std::memory_order_relaxed);
        c_.reset();
    }

private:
    explicit InFlightGuard(InFlightCounter c) noexcept : c_(std::move(c)) {}
    InFlightCounter c_;
};

}  // namespace corvexa::grpc
