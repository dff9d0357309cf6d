#pragma once
// The one stop every road of the library takes: a caller that gives up (Ctrl-C in the
// blocking bridge, a cancelled awaitable, stop_streaming(), a client's close, the
// runtime's end) requests it, and the work looks at it at its road's rhythm (below and in
// ARCHITECTURE.md, "Stops"). A road takes it where it starts, by value and without a
// default, so that a road that does not pass one on does not compile; work that nothing
// can stop says so with Stop::never(), which tests/test_stop_never.py refuses outside its
// named list of such work.
#include <atomic>
#include <chrono>
#include <stop_token>

namespace corvexa::util {

class Stop {
public:
    explicit Stop(std::stop_token token) noexcept : token_(std::move(token)) {}
    // A flag owned by state that outlives every road given this stop (a live session's
    // shutdown flag, read by its io thread between reads).
    explicit Stop(const std::atomic<bool>& flag) noexcept : flag_(&flag) {}
    static Stop never() noexcept { return Stop(std::stop_token{}); }

    // This stop, requested as well by a request of `more`: a live session's start watches
    // its caller's stop (Ctrl-C, a cancelled task) and its session's (stop_streaming(),
    // close()). A stop watches the token or flag it was made from, one token added and one
    // flag added. One that has its added token already refuses another it could not watch:
    // the stop it returns is requested from the start, so the road it is given to ends at
    // its first look as stopped, where a dropped token would be a stop that never comes.
    // The same token again, or one nothing can request, is no other.
    Stop also(std::stop_token more) const noexcept {
        Stop out = *this;
        if (!out.more_.stop_possible())
            out.more_ = std::move(more);
        else if (more.stop_possible() && more != out.more_)
            out.refused_ = true;
        return out;
    }

    // This stop, requested as well by `flag`, which must outlive it: a user's restore of
    // subscriptions watches its caller's stop and the new session's shutdown flag. A stop
    // that has a flag already refuses another as a third token is refused (the same flag
    // again is no other).
    Stop also(const std::atomic<bool>& flag) const noexcept {
        Stop out = *this;
        if (out.flag_ == nullptr)
            out.flag_ = &flag;
        else if (out.flag_ != &flag)
            out.refused_ = true;
        return out;
    }

    bool requested() const noexcept {
        return refused_ || (flag_ != nullptr && flag_->load(std::memory_order_relaxed)) ||
               token_.stop_requested() || more_.stop_requested();
    }
    // The token it was made from, for work that registers on a token (a decode's stop
    // scope, a collection's stop): a pull's stop is made from one token and has no other.
    // The flag and the token `also` added are not in it.
    const std::stop_token& token() const noexcept { return token_; }
    // Whether anything can request it at all.
    bool possible() const noexcept {
        return refused_ || flag_ != nullptr || token_.stop_possible() || more_.stop_possible();
    }

private:
    std::stop_token token_;
    std::stop_token more_;
    const std::atomic<bool>* flag_ = nullptr;
    bool refused_ = false;  // asked to watch more than it can (also)
};

// How long a blocking wait on a socket (a TCP connect, a TLS handshake, a login's read
// on a session's start) sleeps before it looks at its stop again: the bridge's signal
// check slice, so a stop ends such a wait as soon as Ctrl-C is seen.
inline constexpr std::chrono::milliseconds kStopSlice{20};

}  // namespace corvexa::util
