#pragma once
// The io thread's command queue: what other threads ask the io thread to write, bounded
// in requests, with the wait for room that makes a caller wait while the server reads.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "corvexa/kesta/events.hpp"
#include "corvexa/util/duration.hpp"
#include "corvexa/util/library_mutex.hpp"

namespace corvexa::kesta {

// What the io thread, the reconnect procedure and the subscription tracking they serve
// log under.
inline constexpr std::string_view kIoLoopLogTarget = "corvexa::kesta::io_loop";

// The io thread's command queue: many senders, one receiver, bounded. What it holds for
// the server is counted in requests (subscribe and unsubscribe frames; a joined command
// counts each of its frames), at most the bound given at creation; pings have a small
// bound of their own, so that a full request queue never refuses one, and the stop is
// never refused. The queue is closed when the last IoCommandSender is gone.
//
// A sender that finds no room may wait for it (reserve): back-pressure, as the io thread
// takes what the server reads. Room it waits for is held for it (a Room) until it sends
// into it or lets it go, so no other sender takes it meanwhile. The wait gives up when the
// server has taken nothing for the stall bound: no visit of the io thread to the queue and
// no byte written by it (write_progress), while the session is connected.
class IoCommandQueue {
public:
    class Sender;
    class Room;
    using Clock = std::chrono::steady_clock;
    enum class SendError : std::uint8_t { Full, Closed };
    struct Received {
        std::optional<IoCommand> command;  // none: the queue is empty (or closed)
        bool closed = false;               // every sender is gone and nothing is left
    };
    // How a wait for room ended without it.
    enum class RoomWait : std::uint8_t { Stopped, Closed, Stalled };

    // The queue and its first sender; at most `max_requests` requests wait in it, and a
    // wait for room gives up after `stall_bound` without progress.
    static std::pair<std::shared_ptr<IoCommandQueue>, Sender> create(std::size_t max_requests,
                                                                     Duration stall_bound);

    // Never waits. The requests of the command taken leave the count, which makes room
    // for the senders waiting in reserve; every call counts as a visit of the io thread.
    Received try_recv();
    // How many request frames one command may gather.
    static constexpr std::size_t kJoinLimit = 1024;
    // Pings waiting at most: one proves the connection alive, more waiting behind a socket
    // that takes nothing say no more.
    static constexpr std::size_t kMaxQueuedPings = 16;
    // Refuses every later send with Closed. The io thread calls it when it ends, so a
    // sender learns at once that nobody will read its command.
    void close() noexcept;
    // Drops every queued command unwritten (a stop's, or a reconnect's whose lists send
    // it again: nothing it held may reach the server); returns the requests dropped. Room
    // that senders hold stays theirs.
    std::size_t drop_queued() noexcept;
    // Requests waiting now, the room senders hold included.
    std::size_t queued_requests();
    // The last instant the server took a byte of the io thread's writes (the socket
    // accepted it, or the server acknowledged it), in nanoseconds of Clock, stored by the
    // connection's stream (tls::TlsStream::report_write_progress).
    std::atomic<std::int64_t>& write_progress() noexcept { return write_progress_; }
    Duration stall_bound() const noexcept { return stall_bound_; }

    // Readable (an eventfd) once a command lands in the empty queue, a stop is queued or
    // the queue closes: what the io thread waits on beside its socket. -1 when the system
    // gave no descriptor; the io thread then looks at the queue in stop slices.
    int wake_fd() const noexcept { return wake_fd_; }
    // Makes wake_fd() unreadable again; the io thread calls it before it looks at the queue.
    void clear_wake() noexcept;
    // Makes wake_fd() readable, so the io thread's wait ends: also the ring's consumer's,
    // once it has made room for events the io thread holds. Never blocks.
    void wake() noexcept;

    ~IoCommandQueue();
    IoCommandQueue(const IoCommandQueue&) = delete;
    IoCommandQueue& operator=(const IoCommandQueue&) = delete;

private:
    IoCommandQueue(std::size_t max_requests, Duration stall_bound);
    std::expected<void, SendError> try_send(IoCommand command, Room* room);
    std::expected<void, SendError> try_send_joined(io_command::WriteFrame frame, Room* room);
    // Queues or joins the frame; true when it landed in an empty queue.
    std::expected<bool, SendError> join_locked(io_command::WriteFrame frame, Room* room);
    std::expected<Room, RoomWait> reserve(const std::shared_ptr<IoCommandQueue>& self, std::size_t n,
                                          const std::function<bool()>& stopped,
                                          const std::function<bool()>& connected);
    void give_back(std::size_t n) noexcept;
    // Takes `n` requests from the count of `room` (the sender's) or from the free room:
    // false when neither has them.
    bool count_locked(std::size_t n, Room* room) noexcept;
    void take_locked(const IoCommand& command) noexcept;
    // Whether the server has taken nothing for the stall bound, judged at `now`.
    bool stalled_locked(Clock::time_point now, bool connected) noexcept;

    util::Mutex mu_;
    util::CondVar room_;  // notified as requests leave
    std::deque<IoCommand> queue_;
    std::size_t max_requests_;
    Duration stall_bound_;
    std::size_t requests_ = 0;  // request frames queued, and the room held
    std::size_t held_ = 0;      // of which held by senders' Rooms
    std::size_t pings_ = 0;     // pings queued
    bool closed_ = false;
    // The io thread's visits (try_recv calls), and when a waiter last saw their count move.
    std::uint64_t visits_ = 0;
    std::uint64_t seen_visits_ = 0;
    Clock::time_point seen_at_;
    std::atomic<std::int64_t> write_progress_{0};
    int wake_fd_ = -1;
};

// Room for requests in the queue, held for the sender that waited for it; what is not
// sent into it goes back to the queue when it is released.
class IoCommandQueue::Room {
public:
    Room() = default;
    Room(Room&& o) noexcept : queue_(std::move(o.queue_)), n_(std::exchange(o.n_, 0)) {}
    Room& operator=(Room&& o) noexcept {
        if (this != &o) {
            release();
            queue_ = std::move(o.queue_);
            n_ = std::exchange(o.n_, 0);
        }
        return *this;
    }
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;
    ~Room() { release(); }

    // Requests it still holds room for.
    std::size_t size() const noexcept { return n_; }
    void release() noexcept;

private:
    friend class IoCommandQueue;
    std::shared_ptr<IoCommandQueue> queue_;
    std::size_t n_ = 0;
};

// A sending end; copies share one registration, and the queue closes when the last copy
// is released. Callable from any thread.
class IoCommandQueue::Sender {
public:
    // A request past the bound, or a ping past kMaxQueuedPings, is refused with Full; a
    // Shutdown only ever with Closed. With a room, the command's requests are counted from
    // it, so it is not refused Full when the room holds as many.
    std::expected<void, SendError> try_send(IoCommand command, Room* room = nullptr) const;
    // A request frame, joined to the command at the back of the queue when that holds
    // request frames with room for one more (kJoinLimit), so that requests made faster
    // than the io thread writes them take few places in the queue; their order is kept.
    // Counted as one request like any other.
    std::expected<void, SendError> try_send_joined(io_command::WriteFrame frame, Room* room = nullptr) const;
    // Waits until `n` more requests fit (n at most the queue's bound) and holds that room
    // for the caller; ends without it when `stopped()` returns true (asked every
    // util::kStopSlice and whenever requests leave), when the queue closes, or when the
    // queue stalls (no progress for the stall bound while `connected()`: a session that
    // is reconnecting is not judged).
    std::expected<Room, RoomWait> reserve(std::size_t n, const std::function<bool()>& stopped,
                                          const std::function<bool()>& connected) const;
    Duration stall_bound() const noexcept { return queue_->stall_bound(); }

private:
    friend class IoCommandQueue;
    struct Token;
    std::shared_ptr<IoCommandQueue> queue_;
    std::shared_ptr<Token> token_;
};

}  // namespace corvexa::kesta
