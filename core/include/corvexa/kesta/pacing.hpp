#pragma once
// How a restore paces what it sends again, and the waits that look at a stop meanwhile.
#include <cstdint>

#include "corvexa/util/duration.hpp"
#include "corvexa/util/stop.hpp"

namespace corvexa::kesta {

// The pacing of a restore, one rule for both roads that restore a session's subscriptions
// (the io thread's replay after a drop and the restore after a user's reconnect()): the
// entries go in bursts of `burst` (0 behaves as 1), and each burst is followed by a pause of
// 0.8 to 1.2 times `pace` (none for a pace of 0), slept in util::kStopSlice slices, which a
// stop ends. One pacer per restore.
class BurstPacer {
public:
    BurstPacer(Duration pace, std::uint32_t burst) noexcept : pace_(pace), burst_(burst == 0 ? 1 : burst) {}
    // Counts one entry sent: true when it completes a burst, which the caller then pauses
    // after (a road that buffers its writes sends the burst first).
    bool burst_done() noexcept;
    // The pause after a burst; false when `stop` was seen requested, before it or during it.
    bool pause(const util::Stop& stop) const;
    // The length of the next pause after a burst, drawn afresh; zero for a pace of 0. For a
    // road that does not sleep for it (the io thread's loop, which reads meanwhile).
    Duration next_pause() const noexcept;
    // One entry sent, on a road that buffers nothing: the pause when that completes a
    // burst. False once `stop` is requested.
    bool sent(const util::Stop& stop) { return burst_done() ? pause(stop) : !stop.requested(); }

private:
    Duration pace_;
    std::uint32_t burst_;
    std::uint32_t in_burst_ = 0;
};

// A pause drawn uniformly between 0.8 and 1.2 times `pace`.
Duration jittered_pause(Duration pace) noexcept;

// Sleeps until `d` has passed, in slices of at most util::kStopSlice; false when `stop`
// was seen requested (checked before the first slice and after each).
bool sleep_unless_stopped(Duration d, const util::Stop& stop);

}  // namespace corvexa::kesta
