#pragma once
// The event ring of one streaming session: a fixed ring of preallocated slots that moves
// decoded events from the io thread (the one producer) to whichever thread drains it.
//
// The producer never waits and never allocates: when every slot still holds an event the
// consumer has not finished with, the event is dropped and counted. A few slots are kept
// for the events published as reserved (the session's own: its logins, drops, reconnects
// and their end; and the server's word, every frame of it that is not data), which data never takes, so
// those find room in a ring that data has filled; they keep their place in the order of
// everything published. Beyond a ring full to its last slot they wait in the producer,
// the server's word giving way first, and the consumer that makes room wakes the
// producer so that they go in at once. Drainers hand each
// event to their handler by reference from its slot and give the slots back once per
// batch, so the producer can never overwrite an event a handler is looking at. Only one
// thread drains at a time; another that tries meanwhile is told `Busy`.
//
// Sequences are signed 64-bit and start at 0; the slot of a sequence is its low bits.
#include <atomic>
#include <bit>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <cxxabi.h>

#include "corvexa/config/streaming.hpp"
#include "corvexa/kesta/affinity.hpp"
#include "corvexa/kesta/events.hpp"
#include "corvexa/util/library_mutex.hpp"

namespace corvexa::kesta {

// Occupancy counters shared by the producer, the drainer and the client, each on its
// own cache line so that the two sides never write the same one.
struct RingCursors {
    alignas(128) std::atomic<std::int64_t> published{-1};  // last sequence published
    alignas(128) std::atomic<std::int64_t> consumed{-1};   // last sequence finished with
};

// published - consumed, 0 when that is not positive (the two are read separately, so
// the value is approximate while both sides move, never negative).
std::uint64_t ring_occupancy(const RingCursors& cursors) noexcept;

// The slots of a ring of `ring_size` that only reserved events may take.
constexpr std::size_t reserved_slots(std::size_t ring_size) noexcept {
    return ring_size / 64 > 8 ? ring_size / 64 : 8;
}

// The server's word (RingClass::Server) that waits, beyond a ring full to its last slot,
// for the consumer to make room. Past it, the oldest of it gives way (dropped and
// counted); the session's own events never give way to it.
inline constexpr std::size_t kReservedBacklog = 256;

// The session's own events (RingClass::Session) that wait so: only what the library
// makes of the session's life, never a frame the server sends. They are bounded by the
// session's connections (a drop, its reconnect attempts, a login and a return each), so
// this bound is only a guard that no session reaches: past it the oldest of them gives
// way too.
inline constexpr std::size_t kSessionEventBacklog = 65'536;

namespace detail {

inline constexpr std::int64_t kNotEnded = std::numeric_limits<std::int64_t>::max();

// One session's losses of waiting events: its first is logged at once, later ones at most
// once a second, with the session's count.
class WaitingLosses {
public:
    // One more loss; `dropped` is the session's dropped-events count after it.
    void note(std::uint64_t dropped) noexcept;

private:
    std::uint64_t lost_ = 0;
    std::chrono::steady_clock::time_point warned_at_{};
};

// One slot on cache lines of its own, at a 128-byte boundary (lines are fetched in
// pairs): with slots packed at their size, the producer writing the next slot wrote a
// line the drainer was still reading the previous one from, and that line moved between
// the two cores with every event. A 104-byte event so takes 128 bytes of the ring.
template <class T>
struct alignas(128) PaddedSlot {
    T value;
};

template <class T>
struct RingShared {
    explicit RingShared(std::size_t size) : slots(size), mask(static_cast<std::int64_t>(size) - 1) {
        assert(std::has_single_bit(size));  // the slot of a sequence is its low bits
    }

    std::vector<PaddedSlot<T>> slots;  // default-constructed: empty
    std::int64_t mask;
    alignas(128) std::atomic<std::int64_t> producer_cursor{-1};
    // Set by the producer while reserved events wait for room; on the cursor's line, which
    // the consumer reads anyway. The consumer that sees it once it has made room clears it
    // and wakes the producer (`wake_producer`), so what waits goes in at once.
    std::atomic<bool> producer_waits{false};
    std::function<void()> wake_producer;
    alignas(128) std::atomic<std::int64_t> consumer_cursor{-1};
    // The producer's next sequence once it is released: the end of the stream.
    alignas(128) std::atomic<std::int64_t> end{kNotEnded};
    // The reserved events the ring had no room for when the producer was released, in
    // order: delivered after the last sequence. Written before `end`, read only once
    // `end` is seen.
    std::vector<T> left;

    T& slot(std::int64_t seq) noexcept { return slots[static_cast<std::size_t>(seq & mask)].value; }
    std::int64_t size() const noexcept { return mask + 1; }
};

}  // namespace detail

// The ring's single producer, owned by the io thread. Move-only; releasing it (its
// destruction) marks the end of the stream at its next sequence.
template <class T>
class SequencedProducer {
public:
    SequencedProducer(std::shared_ptr<detail::RingShared<T>> ring, std::shared_ptr<RingCursors> cursors,
                      std::shared_ptr<std::atomic<std::uint64_t>> dropped)
        : ring_(std::move(ring)), cursors_(std::move(cursors)), dropped_(std::move(dropped)),
          data_room_(ring_->size() - static_cast<std::int64_t>(reserved_slots(static_cast<std::size_t>(ring_->size())))),
          session_waiting_(std::make_unique<std::deque<Waiting>>()) {}
    SequencedProducer(SequencedProducer&& o) noexcept
        : ring_(std::move(o.ring_)), cursors_(std::move(o.cursors_)), dropped_(std::move(o.dropped_)),
          data_room_(o.data_room_), next_(o.next_), free_until_(o.free_until_), visible_(o.visible_),
          backlog_count_(o.backlog_count_), server_waiting_(std::move(o.server_waiting_)),
          server_head_(o.server_head_), server_count_(o.server_count_),
          session_waiting_(std::move(o.session_waiting_)), waiting_order_(o.waiting_order_), losses_(o.losses_) {
        o.backlog_count_ = 0;
        o.server_count_ = 0;
    }
    SequencedProducer& operator=(SequencedProducer&& o) noexcept {
        if (this != &o) {
            end_stream();
            ring_ = std::move(o.ring_);
            cursors_ = std::move(o.cursors_);
            dropped_ = std::move(o.dropped_);
            data_room_ = o.data_room_;
            next_ = o.next_;
            free_until_ = o.free_until_;
            visible_ = o.visible_;
            backlog_count_ = std::exchange(o.backlog_count_, 0);
            server_waiting_ = std::move(o.server_waiting_);
            server_head_ = o.server_head_;
            server_count_ = std::exchange(o.server_count_, 0);
            session_waiting_ = std::move(o.session_waiting_);
            waiting_order_ = o.waiting_order_;
            losses_ = o.losses_;
        }
        return *this;
    }
    SequencedProducer(const SequencedProducer&) = delete;
    SequencedProducer& operator=(const SequencedProducer&) = delete;
    ~SequencedProducer() { end_stream(); }

    // At most this many written slots wait unseen for a flush (see try_publish_later).
    static constexpr std::int64_t kMaxUnseen = 16;

    // Publishes the event that `fill(slot)` writes into the next slot (the event the slot
    // held before is released first, by the assignment), with every slot written before
    // it. Returns false, touching no slot, when the ring is full: when all but the
    // reserved slots hold events the consumer has not finished with, or reserved events
    // still wait for room (nothing overtakes them). Never waits.
    template <class Fill>
    bool try_publish(Fill&& fill) {
        if (!try_publish_later(std::forward<Fill>(fill))) return false;
        flush();
        return true;
    }

    // Writes the next slot as try_publish does, but the consumer may not see it until the
    // next flush(), try_publish or release, or until kMaxUnseen slots wait. A producer
    // with more events at hand publishes them so, one cursor store for a run of events
    // instead of one each, and flushes before it waits for more. A refusal (full ring)
    // flushes what was written.
    template <class Fill>
    bool try_publish_later(Fill&& fill) {
        auto& r = *ring_;
        // The one test of each event: while reserved events wait, free_until_ stays below
        // next_, so data meets them in make_data_room and never passes them.
        if (next_ > free_until_ && !make_data_room()) return false;
        const std::int64_t next = next_;
        std::forward<Fill>(fill)(r.slot(next));
        next_ = next + 1;
        if (next - visible_ >= kMaxUnseen) flush();
        return true;
    }

    // Publishes a reserved event of class `cls` (Server or Session), visible at once: it
    // takes any free slot, the reserved ones included. When there is none it waits, ahead
    // of everything published after it, until a later publish or flush finds room, or the
    // consumer's room wakes the producer (or the producer's release hands it to the
    // consumer). Past its class's bound (kReservedBacklog, kSessionEventBacklog) the oldest
    // waiting event of that class gives way and is counted as dropped: the server's word
    // never pushes out the session's own events. Never refused, never waits. Out of line,
    // as publish_backlog is.
    [[gnu::noinline]] void publish_reserved(T&& event, RingClass cls = RingClass::Server) noexcept {
        if (backlog_count_ == 0 && take_any_slot(event)) {
            flush();
            return;
        }
        const std::uint64_t order = waiting_order_++;
        if (cls == RingClass::Session) {
            auto& waiting = *session_waiting_;
            if (waiting.size() == kSessionEventBacklog) {
                give_way(waiting.front().event);
                waiting.pop_front();
                --backlog_count_;
            }
            try {
                waiting.push_back(Waiting{std::move(event), order});
                ++backlog_count_;
            } catch (...) {  // short of memory: this one is lost, as one past the bound is
                give_way(event);
            }
        } else if (!made_server_room()) {
            give_way(event);  // short of memory: this one is lost, as one past the bound is
        } else {
            if (server_count_ == server_waiting_.size()) {
                give_way(server_waiting_[server_head_].event);
                server_head_ = (server_head_ + 1) % server_waiting_.size();
            } else {
                ++server_count_;
                ++backlog_count_;
            }
            server_waiting_[(server_head_ + server_count_ - 1) % server_waiting_.size()] = Waiting{std::move(event), order};
        }
        publish_backlog();
        flush();
    }

    // Makes every slot written so far visible to the consumer, after writing what reserved
    // events wait and now find room.
    void flush() noexcept {
        if (backlog_count_ != 0) publish_backlog();
        const std::int64_t last = next_ - 1;
        if (last == visible_) return;
        visible_ = last;
        ring_->producer_cursor.store(last, std::memory_order_release);
        cursors_->published.store(last, std::memory_order_release);
    }

    // Moves `event` into the ring, or drops it and adds one to the dropped-events count
    // when the ring is full. Returns whether it was published.
    bool publish_or_drop(T&& event) {
        if (try_publish([&](T& slot) { slot = std::move(event); })) return true;
        dropped_->fetch_add(1, std::memory_order_relaxed);
        return false;
    }

    std::int64_t next_sequence() const noexcept { return next_; }
    // Reserved events waiting for room.
    std::size_t reserved_waiting() const noexcept { return backlog_count_; }

private:
    // Data's road past free_until_: writes the reserved events that wait, then reads the
    // consumer cursor again. Whether data may take next_; a refusal flushes what was written.
    // Out of line, as publish_backlog is: data comes here once per run of the room last
    // read, and inlined it only makes larger the publish that every event takes.
    [[gnu::noinline]] bool make_data_room() noexcept {
        if (backlog_count_ != 0 && !publish_backlog()) {
            flush();
            return false;
        }
        const std::int64_t consumed = ring_->consumer_cursor.load(std::memory_order_acquire);
        if (consumed + data_room_ - next_ < 0) {
            flush();
            return false;
        }
        free_until_ = consumed + data_room_;
        return true;
    }

    // Makes the server's circle when its word first waits; false when there was no memory
    // for it (the event is then lost and counted, as one past the bound is).
    bool made_server_room() noexcept {
        if (!server_waiting_.empty()) return true;
        try {
            server_waiting_.resize(kReservedBacklog);
        } catch (...) {
            return false;
        }
        return true;
    }

    // Writes `event` into the next slot if any slot is free, reserved ones included.
    bool take_any_slot(T& event) noexcept {
        auto& r = *ring_;
        const std::int64_t next = next_;
        if (r.consumer_cursor.load(std::memory_order_acquire) + r.size() - next < 0) return false;
        r.slot(next) = std::move(event);
        next_ = next + 1;
        return true;
    }

    struct Waiting {
        T event;
        std::uint64_t order = 0;  // the order of publishing among waiting events
    };

    // The oldest waiting event of either class, whose turn is next.
    T& oldest_waiting(bool& server) noexcept {
        const auto& session = *session_waiting_;
        server = server_count_ != 0 && (session.empty() || server_waiting_[server_head_].order < session.front().order);
        return server ? server_waiting_[server_head_].event : session_waiting_->front().event;
    }
    void pop_oldest(bool server) noexcept {
        if (server) {
            server_waiting_[server_head_].event = T{};
            server_head_ = (server_head_ + 1) % server_waiting_.size();
            --server_count_;
        } else {
            session_waiting_->pop_front();
        }
        --backlog_count_;
    }

    // Writes waiting reserved events, oldest first, while slots are free; whether none is
    // left waiting. Made visible by the caller's flush. While some wait, data goes through
    // make_data_room and the consumer is asked to wake the producer once it makes room.
    // Out of line: inlined, this and publish_reserved made a data publish too large for the
    // compiler to inline its slot's assignment, which then cost a call for every event.
    [[gnu::noinline]] bool publish_backlog() noexcept {
        bool server = false;
        while (backlog_count_ != 0 && take_any_slot(oldest_waiting(server))) pop_oldest(server);
        if (backlog_count_ == 0) return true;
        free_until_ = next_ - 1;
        ring_->producer_waits.store(true, std::memory_order_release);
        return false;
    }

    void give_way(T& event) noexcept {
        event = T{};
        losses_.note(dropped_->fetch_add(1, std::memory_order_relaxed) + 1);
    }

    void end_stream() noexcept {
        if (!ring_) return;
        flush();
        if (backlog_count_ != 0) {
            try {
                ring_->left.reserve(backlog_count_);
            } catch (...) {  // short of memory: what waited is lost, and counted
                while (backlog_count_ != 0) {
                    bool server = false;
                    give_way(oldest_waiting(server));
                    pop_oldest(server);
                }
            }
            while (backlog_count_ != 0) {
                bool server = false;
                ring_->left.push_back(std::move(oldest_waiting(server)));
                pop_oldest(server);
            }
        }
        ring_->end.store(next_, std::memory_order_release);
    }

    std::shared_ptr<detail::RingShared<T>> ring_;
    std::shared_ptr<RingCursors> cursors_;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
    std::int64_t data_room_ = 0;    // the slots data may fill: all but the reserved ones
    std::int64_t next_ = 0;
    // Data: the consumer cursor is read again only past this; below next_ while reserved
    // events wait.
    std::int64_t free_until_ = -1;
    std::int64_t visible_ = -1;     // the last sequence the consumer may see
    std::size_t backlog_count_ = 0;  // reserved events waiting for room, of both classes
    // The server's waiting word, a circle of kReservedBacklog slots, made when it first
    // waits (made_server_room): a session whose ring never fills allocates none of it.
    std::vector<Waiting> server_waiting_;
    std::size_t server_head_ = 0;
    std::size_t server_count_ = 0;
    // The session's own waiting events (held apart, so that moving the producer cannot throw).
    std::unique_ptr<std::deque<Waiting>> session_waiting_;
    std::uint64_t waiting_order_ = 0;
    detail::WaitingLosses losses_;
};

// The consumer handle: reads what the producer published and hands slots back.
template <class T>
class RingPoller {
public:
    explicit RingPoller(std::shared_ptr<detail::RingShared<T>> ring) : ring_(std::move(ring)) {}

    // Whether the producer has been released and `next` is where it ended.
    bool ended_at(std::int64_t next) const noexcept {
        return next >= ring_->end.load(std::memory_order_acquire);
    }
    std::int64_t producer_cursor() const noexcept { return ring_->producer_cursor.load(std::memory_order_acquire); }
    const T& slot(std::int64_t seq) const noexcept { return ring_->slot(seq); }
    // Hands the slots up to and including `seq` back to the producer.
    void release_through(std::int64_t seq) noexcept { ring_->consumer_cursor.store(seq, std::memory_order_release); }
    // After the consumer has made room, or found nothing new: wakes the producer if reserved
    // events wait for room. A consumer that looks at every idle poll catches the flag set
    // just after a look, so the wake is never lost; the flag shares the cursor's line.
    void wake_waiting_producer() const noexcept {
        auto& r = *ring_;
        if (r.producer_waits.load(std::memory_order_relaxed) && r.producer_waits.exchange(false, std::memory_order_acq_rel) &&
            r.wake_producer)
            r.wake_producer();
    }
    // Calls `f(const T&)` on each reserved event the producer was released with, in order;
    // only once ended_at() has been seen true.
    template <class F>
    void for_each_left(F&& f) const {
        for (const T& event : ring_->left) f(event);
    }

private:
    std::shared_ptr<detail::RingShared<T>> ring_;
};

// What a drainer needs, kept by the client behind a mutex until the stream has ended.
template <class T>
struct PollerState {
    RingPoller<T> poller;
    std::int64_t last_consumed = -1;  // copied into RingCursors::consumed after each batch
};

// Builds a ring of `ring_size` empty slots (a size checked by util::ring::check_ring_size)
// with its one producer and its one poller. `cursors` start at -1. `wake_producer`, when
// given, is what the consumer calls once it has made room for reserved events that wait
// (the io thread's wake-up): it must not block.
template <class T>
std::pair<SequencedProducer<T>, RingPoller<T>> build_poller_producer(
    std::size_t ring_size, std::shared_ptr<RingCursors> cursors, std::shared_ptr<std::atomic<std::uint64_t>> dropped,
    std::function<void()> wake_producer = {}) {
    auto ring = std::make_shared<detail::RingShared<T>>(ring_size);
    ring->wake_producer = std::move(wake_producer);
    RingPoller<T> poller(ring);
    return {SequencedProducer<T>(std::move(ring), std::move(cursors), std::move(dropped)), std::move(poller)};
}

// The outcome of one drain step, with the numbers the binding reports.
enum class DrainOutcome : std::uint8_t {
    Drained = 0,   // events may or may not have been delivered
    Ended = 1,     // the stream has ended
    Terminal = 2,  // the stream has ended because the io thread failed
    Busy = 3,      // another thread is draining
};

// One CPU pause instruction (a hint to the core that this is a spin loop).
void cpu_pause() noexcept;

// The wait strategy the ring idles with.
struct AdaptiveWaitStrategy {
    // 100 pause instructions, then 10 yields of the thread's time slice.
    static void spin_yield() noexcept;
};

// The idle step between empty polls, by wait mode. Used by one draining loop at a time.
class IdleWaiter {
public:
    enum class Step : std::uint8_t { Spun, Slept };
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::nanoseconds kBackoffSpinWindow{2'000'000};

    IdleWaiter(config::WaitMode mode, std::chrono::microseconds park_interval) noexcept
        : mode_(mode), park_interval_(park_interval) {}

    // After a poll that delivered at least one sequence: the backoff allowance restarts.
    void active() noexcept { idle_start_.reset(); }
    // One idle step; `now` is the time the step starts (for the backoff window).
    Step idle(Clock::time_point now);
    Step idle() { return idle(Clock::now()); }

private:
    config::WaitMode mode_;
    std::chrono::microseconds park_interval_;
    std::optional<Clock::time_point> idle_start_;
};

// Draining settings of a session.
struct DrainSettings {
    std::optional<std::size_t> consumer_cpu;
    config::WaitMode wait_mode = config::WaitMode::Spin;
    std::chrono::microseconds park_interval{1000};
};

namespace detail {
// Counts one handler failure and logs the rate-limited warning for it.
void note_handler_panic(std::atomic<std::uint64_t>& panics) noexcept;
// Remembers the calling thread as the drainer and pins it on its first drain.
class DrainerRecord {
public:
    void record_drainer_and_pin(std::optional<std::size_t> consumer_cpu);
    std::optional<std::thread::id> drainer() const;

private:
    mutable util::Mutex drainer_mu_;
    std::optional<std::thread::id> drainer_;
    util::Mutex pinned_mu_;
    std::optional<std::thread::id> pinned_;
};
}  // namespace detail

// The consumer side of one session's ring, shared by every thread that may drain it.
// `T` is the slot type: default-constructed empty, with `is_event()` true for the slots
// a handler receives (markers and empty slots are passed over).
template <class T>
class RingDrain {
public:
    RingDrain(RingPoller<T> poller, std::shared_ptr<RingCursors> cursors, std::shared_ptr<std::atomic<bool>> terminal,
              std::shared_ptr<std::atomic<std::uint64_t>> panics, DrainSettings settings)
        : state_(PollerState<T>{std::move(poller), -1}), cursors_(std::move(cursors)), terminal_(std::move(terminal)),
          panics_(std::move(panics)), settings_(settings) {}

    // One drain step: delivers everything published since the last step, in order, to
    // `handler(const T&)`, then hands the slots back. Returns the outcome and the number
    // of sequences consumed (passed-over markers included). A handler that throws skips
    // that one event, adds one to the panic count, and the batch goes on.
    template <class Handler>
    std::pair<DrainOutcome, std::uint64_t> drain_step(Handler&& handler) {
        // The poller is this step's while `busy_` is its: a flag, not a mutex, since the
        // handler (a Python callback) runs inside the step, and no library lock is held
        // while Python runs.
        if (busy_.exchange(true, std::memory_order_acquire)) return {DrainOutcome::Busy, 0};
        const BusyHeld held{busy_};
        record_.record_drainer_and_pin(settings_.consumer_cpu);
        if (!state_) return {terminal_poll_outcome(), 0};
        auto& st = *state_;
        const std::int64_t next = st.last_consumed + 1;
        if (st.poller.ended_at(next)) {
            // What the ring had no room for at the end comes after everything in it.
            st.poller.for_each_left([&](const T& slot) {
                if (slot.is_event()) deliver(handler, slot);
            });
            state_.reset();  // released for good: later steps report the same end
            return {terminal_poll_outcome(), 0};
        }
        const std::int64_t last = st.poller.producer_cursor();
        if (last < next) {
            st.poller.wake_waiting_producer();
            return {DrainOutcome::Drained, 0};
        }
        for (std::int64_t seq = next; seq <= last; ++seq) {
            const T& slot = st.poller.slot(seq);
            if (slot.is_event()) deliver(handler, slot);
        }
        st.last_consumed = last;
        cursors_->consumed.store(last, std::memory_order_release);
        st.poller.release_through(last);
        st.poller.wake_waiting_producer();
        return {DrainOutcome::Drained, static_cast<std::uint64_t>(last - next + 1)};
    }

    // Whether a drain step now would deliver or consume anything, or report an end or
    // Busy: without a handler and without a lock, so a drainer may ask before it takes
    // what its handler needs. Another step running meanwhile answers true.
    bool has_work() noexcept {
        if (busy_.exchange(true, std::memory_order_acquire)) return true;
        const BusyHeld held{busy_};
        if (!state_) return true;
        const std::int64_t next = state_->last_consumed + 1;
        if (state_->poller.ended_at(next) || state_->poller.producer_cursor() >= next) return true;
        state_->poller.wake_waiting_producer();
        return false;
    }

    // Drain steps until the stream ends; idles between empty polls (and after Busy) by
    // the session's wait mode. Returns Ended or Terminal.
    template <class Handler>
    DrainOutcome for_each(Handler&& handler) {
        IdleWaiter waiter(settings_.wait_mode, settings_.park_interval);
        for (;;) {
            auto [outcome, count] = drain_step(handler);
            if (outcome == DrainOutcome::Ended || outcome == DrainOutcome::Terminal) return outcome;
            if (outcome == DrainOutcome::Drained && count > 0) {
                waiter.active();
                continue;
            }
            waiter.idle();
        }
    }

    DrainOutcome terminal_poll_outcome() const noexcept {
        return terminal_->load(std::memory_order_acquire) ? DrainOutcome::Terminal : DrainOutcome::Ended;
    }

    // Releases the poller (the client is going away); later steps report the end.
    void release() {
        // A step still running on another thread ends first (the client goes away only once
        // its drainers let go of it, so this rarely waits at all).
        while (busy_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
        state_.reset();
        busy_.store(false, std::memory_order_release);
    }

    // The thread that last obtained the poller lock, if any.
    std::optional<std::thread::id> drainer() const { return record_.drainer(); }
    std::uint64_t ring_occupancy() const noexcept { return kesta::ring_occupancy(*cursors_); }

private:
    // The poller is the holder's while `busy_` is set.
    struct BusyHeld {
        std::atomic<bool>& busy;
        explicit BusyHeld(std::atomic<bool>& b) noexcept : busy(b) {}
        BusyHeld(const BusyHeld&) = delete;
        BusyHeld& operator=(const BusyHeld&) = delete;
        ~BusyHeld() { busy.store(false, std::memory_order_release); }
    };

    template <class Handler>
    void deliver(Handler& handler, const T& slot) {
        try {
            handler(slot);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            detail::note_handler_panic(*panics_);
        }
    }

    std::atomic<bool> busy_{false};
    std::optional<PollerState<T>> state_;
    std::shared_ptr<RingCursors> cursors_;
    std::shared_ptr<std::atomic<bool>> terminal_;
    std::shared_ptr<std::atomic<std::uint64_t>> panics_;
    DrainSettings settings_;
    detail::DrainerRecord record_;
};

// The slot type of a streaming session's ring: a decoded frame (an event, or the marker
// of a frame that did not decode), empty until first written.
using RingEvent = KestaEventInternal;

}  // namespace corvexa::kesta
