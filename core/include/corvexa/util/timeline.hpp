#pragma once
// When each step of a pull happened, thread by thread: its request opened and written,
// bytes read off a connection, messages framed, chunks lent to the decode pool, each
// chunk's decode, the rows' reservation, the collection's waits for a chunk a pool thread
// decodes, the collection's end; with each, the thread's page faults and system time so
// far. For the benchmarks, through the private test module; off otherwise, when a mark
// costs one relaxed load.
#include <atomic>
#include <cstdint>
#include <vector>

namespace corvexa::util::timeline {

enum class Mark : std::uint8_t {
    requested,     // value: the request's stream id on its connection
    sent,          // value: bytes written to the connection
    received,      // value: bytes read off the connection
    framed,        // value: the message's bytes
    queued,        // value: the chunk's index in the stream
    decode_start,  // value: the chunk's index
    decode_end,    // value: the chunk's index
    settled,       // the stream ended and every chunk is folded
    collected,     // the collection's result is made
    reserved,      // value: the bytes of address space reserved for the rows
    wait_start,    // value: the index of the chunk the collection waits for
    wait_end,      // value: the same index, once a pool thread has decoded it
};

struct Event {
    std::int64_t ns;      // steady clock
    std::int32_t thread;  // the kernel's thread id
    Mark mark;
    std::uint64_t value;
    std::int64_t faults;  // the thread's minor page faults so far
    std::int64_t sys_us;  // the thread's system CPU time so far, in microseconds
};

extern std::atomic<bool> g_recording;

void note_slow(Mark mark, std::uint64_t value) noexcept;

inline void note(Mark mark, std::uint64_t value = 0) noexcept {
    if (g_recording.load(std::memory_order_relaxed)) [[unlikely]]
        note_slow(mark, value);
}

// Forgets what was recorded and records from now on.
void start();
// Stops recording and hands over what was recorded, in the order it was noted.
std::vector<Event> stop();
// What was recorded so far, in the order it was noted; recording goes on.
std::vector<Event> recorded();

}  // namespace corvexa::util::timeline
