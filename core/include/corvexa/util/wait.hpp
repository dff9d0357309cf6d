#pragma once
// One wait on a peer: its deadline and its stop held together. Every loop that waits on a
// socket (a TCP connect, a TLS handshake, a blocking TLS read, a flush, a close's drain,
// the framed protocols' reads and logins) asks over() before each step after its first,
// whatever the last step brought, and sleeps at most sleep_ms() between steps. A peer that
// keeps the socket full of bytes that bring the loop no nearer its end (records without
// data, handshake records the client skips, a record dribbled a byte at a time) is then
// held to the same limit and stop as a silent one.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

#include "corvexa/util/duration.hpp"
#include "corvexa/util/stop.hpp"

namespace corvexa::util {

class Wait {
public:
    using Clock = std::chrono::steady_clock;
    enum class End : std::uint8_t { Open, Stopped, TimedOut };

    Wait(Clock::time_point deadline, Stop stop) noexcept
        : deadline_(deadline), stop_(std::move(stop)), stoppable_(stop_.possible()) {}
    // `limit` from now, saturating at the clock's end: Duration::max() never times out.
    static Wait within(Duration limit, Stop stop) noexcept {
        const auto now = Clock::now();
        const auto span = limit.to_chrono();
        const auto room = Clock::time_point::max() - now;
        const auto deadline =
            span >= room ? Clock::time_point::max() : now + std::chrono::duration_cast<Clock::duration>(span);
        return Wait(deadline, std::move(stop));
    }

    // Looked at now: Stopped once the stop is requested, whatever the time; TimedOut once
    // the deadline has come; Open else.
    End over() const noexcept {
        if (stop_.requested()) return End::Stopped;
        if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_) return End::TimedOut;
        return End::Open;
    }
    bool is_over() const noexcept { return over() != End::Open; }

    // The longest the next sleep on the socket may take, in milliseconds rounded up (a
    // sleep that woke just before the deadline would only spin): until the deadline, and at
    // most kStopSlice while anything can request the stop. 0 once the deadline has come;
    // never more than poll's int takes.
    int sleep_ms() const noexcept {
        long long ms = INT_MAX;
        if (deadline_ != Clock::time_point::max()) {
            const auto left = deadline_ - Clock::now();
            if (left <= Clock::duration::zero()) return 0;
            ms = std::min<long long>(ms, std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        if (stoppable_) ms = std::min<long long>(ms, kStopSlice.count());
        return static_cast<int>(ms);
    }

    Clock::time_point deadline() const noexcept { return deadline_; }
    const Stop& stop() const noexcept { return stop_; }

private:
    Clock::time_point deadline_;
    Stop stop_;
    bool stoppable_;
};

}  // namespace corvexa::util
