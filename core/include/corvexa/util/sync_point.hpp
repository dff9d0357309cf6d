#pragma once
// Named points in the library's concurrent code where a test can hold the thread that
// reaches one until another call has reached its own, so that an interleaving of two calls
// is chosen, not hoped for. Unarmed (always, outside a test), a point costs one relaxed
// atomic load. A point is never placed where its thread holds a library lock or the
// interpreter lock.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvexa::util {

// Holds the calling thread while `name` is armed, until it is released (or the point's
// own bound, kSyncPointHoldBound, passes: a test that forgot to release fails, it does
// not hang).
void sync_point(std::string_view name) noexcept;

inline constexpr std::chrono::seconds kSyncPointHoldBound{20};

namespace sync_points {
// Every thread that reaches `name` from now on is held there, until release(name).
void arm(std::string name);
// The reaches of `name` are counted from now on, and no thread is held there, until
// release(name): a test waits for a call to reach a step it does not stop.
void watch(std::string name);
// Lets every held thread of `name` go on, and disarms it.
void release(std::string_view name);
// Lets the threads held at `name` now go on, and keeps it armed: the next to reach it is
// held again, so that a test can walk a loop one pass at a time.
void pass(std::string_view name);
// Until `count` reaches of `name` since it was armed: true, or false at `timeout`.
bool wait_reached(std::string_view name, std::chrono::milliseconds timeout, std::uint64_t count = 1);
// How many threads reached `name` since it was armed.
std::uint64_t reached(std::string_view name);
// Releases and forgets every point.
void clear();
}  // namespace sync_points

}  // namespace corvexa::util
