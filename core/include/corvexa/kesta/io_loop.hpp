#pragma once
// The body of the io thread: after the first login it is the only user of the socket and
// the only producer of events. It reads frames, decodes and publishes them without ever
// waiting for the consumer, writes the frames other threads queue as commands, watches
// the read deadline, and hands every disconnect to the reconnect procedure.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvexa/kesta/command_queue.hpp"
#include "corvexa/kesta/events.hpp"
#include "corvexa/kesta/framing.hpp"
#include "corvexa/kesta/pacing.hpp"
#include "corvexa/kvbe/enums.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/util/duration.hpp"

namespace corvexa::kesta {

// The ring's single producer as the io loop sees it. Releasing it ends the stream for
// the consumer.
class EventPublisher {
public:
    virtual ~EventPublisher() = default;
    // Writes the event into the next free slot, or returns false at once when the ring is
    // full (the event is then released). Never waits.
    virtual bool try_publish(KestaEventInternal&& event) noexcept = 0;
    // The same, for a loop with more frames at hand: the event may stay unseen by the
    // consumer until flush() or the next try_publish, a bounded few events at most. For
    // data events and the markers of frames that did not decode only (what a full ring
    // drops): a control event goes through try_publish, which keeps its class's room.
    virtual bool try_publish_later(KestaEventInternal&& event) noexcept { return try_publish(std::move(event)); }
    // Makes every event published so far visible; called before the loop waits for input
    // or writes a command.
    virtual void flush() noexcept {}
};

// Publishes a control event the io thread makes itself; a full ring drops it, which adds
// 1 to `dropped` and logs `ring_full_warning` at WARN. A session event finds room in a
// full ring (the publisher's reserve), so only the others are ever dropped here.
void publish_control(EventPublisher& publisher, std::atomic<std::uint64_t>& dropped, StreamControl event,
                     std::string_view ring_full_warning);

// Flags and counters the io thread shares with the streaming client.
struct IoShared {
    std::atomic<bool> shutdown{false};
    std::atomic<bool> authenticated{false};
    std::atomic<bool> exhausted{false};  // reconnecting has stopped for good
    // Why and after how many attempts, written before `exhausted` is set.
    std::atomic<kvbe::RemoveReason> exhausted_reason{kvbe::RemoveReason::Unspecified};
    std::atomic<std::uint32_t> exhausted_attempts{0};
    // The last attempt's failure when no answer of the server named it (empty otherwise):
    // written before `exhausted` is set, read only once it is seen set.
    std::string exhausted_last_failure;
    std::atomic<bool> terminal{false};   // the io thread ended by an unexpected failure
    std::atomic<std::uint64_t> dropped{0};  // events refused by a full ring
    bool data_drop_told = false;  // the io thread's own: the first data event dropped was logged
    std::atomic<std::int64_t> last_event_ns{0};  // wall clock of the last frame read
};

// What a reconnect sends again on the connection it logged in: the session's
// subscriptions, walked as they are at each step. The loop sends them from its write pass
// while it reads, each pass after the commands queued by then, in the pacer's bursts with
// its pause after each, and as much as the connection's output has room for.
class Replay {
public:
    struct Entry {
        io_command::WriteFrame frame;
        std::vector<log::Field> fields;  // what names it in a log line: its target and request id
    };
    explicit Replay(BurstPacer pacer) noexcept : pacer_(pacer) {}
    virtual ~Replay() = default;
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;
    // The next entry, already counted as sent on this connection; none once the walk is
    // over, after its end has been published through `publisher`.
    virtual std::optional<Entry> next(EventPublisher& publisher) = 0;
    BurstPacer& pacer() noexcept { return pacer_; }

private:
    BurstPacer pacer_;
};

// Why the io thread ends: one state of its loop, set where each cause is seen, the
// reconnect procedure's ends among them. The first cause seen is the end, but that a
// stop (Stopped, SendersGone) gives way to ServerEnded read after a failed write and to
// Broken. The shared shutdown flag is what the other threads read of it (all but GaveUp
// set it).
enum class IoLoopEnd : std::uint8_t {
    None,
    Stopped,      // a stop (the flag, or the Shutdown command): the STOP is owed
    SendersGone,  // every sender is gone, so nothing more can be asked: ended as a stop
    ServerEnded,  // the server ended the session for good (a permanent Disconnected or login refusal): no STOP
    GaveUp,       // reconnecting ended without a connection (the policy, a refused certificate)
    Broken,       // the connection failed once the stop was asked: nothing more can go out on it
};

// What the reconnect procedure hands back: a connection it logged in and what to send on
// it again, or the loop's end, with the connection it logged in where there is one (a stop
// right after the login: the loop sends it the STOP and the close, as on any connection).
struct Reconnection {
    std::unique_ptr<ByteStream> stream;  // logged in; may be null when `end` is set
    std::unique_ptr<Replay> replay;      // null: nothing to send again
    IoLoopEnd end = IoLoopEnd::None;     // None: `stream` is the session's new connection
};

// Reconnecting has ended for good: sets `exhausted` and publishes ReconnectsExhausted
// after `attempts` (a full ring counts the drop), with the last attempt's failure when the
// reason does not name it (a connect, a handshake or a login that got no answer). The
// reconnect procedure's give-ups and the loop's permanent disconnect alike.
void give_up_reconnecting(IoShared& shared, EventPublisher& publisher, kvbe::RemoveReason reason,
                          std::uint32_t attempts, std::string last_failure = {});
// Its two steps apart, for an end that must be recorded before the shutdown flag tells it
// and told in the ring after the event that caused it: a call that sees the flag finds the
// end's reason already recorded, so it is refused with the end's text.
void record_reconnects_exhausted(IoShared& shared, kvbe::RemoveReason reason, std::uint32_t attempts,
                                 std::string last_failure = {});
void publish_reconnects_exhausted(IoShared& shared, EventPublisher& publisher, kvbe::RemoveReason reason,
                                  std::uint32_t attempts);

struct IoLoopContext {
    // Logged in; the loop turns it duplex (non-blocking, waited on with poll) before it
    // reads or writes, and so every stream a reconnect hands it.
    std::unique_ptr<ByteStream> stream;
    std::shared_ptr<IoCommandQueue> commands;
    std::unique_ptr<EventPublisher> publisher;
    std::string login_permissions;              // of the first login
    std::vector<StreamControl> prelogin_frames;  // kept by the first login, in order
    Duration read_timeout = Duration::from_millis(10000);  // longest silence; also the stall limit
    std::shared_ptr<IoShared> shared;
    // Settles a subscribe answer for the subscription tracker (may be empty).
    std::function<void(std::int32_t req_id, std::uint8_t result)> apply_req_response;
    // The reconnect procedure: given the reason of the drop and the instant of the first
    // frame of the connection that dropped (none if it carried none), a new logged-in
    // connection and its replay, or the loop's end. It publishes its own events through
    // the publisher, and commands still queued are its to discard. Empty: reconnecting
    // ends at the first drop (GaveUp).
    std::function<Reconnection(kvbe::RemoveReason reason,
                               std::optional<std::chrono::steady_clock::time_point> connected_at,
                               EventPublisher& publisher)>
        reconnect;
};

// Runs until the thread is to end: on shutdown (flag or command), when the command queue
// closes, after a permanent disconnect, or when reconnecting ends. Before a failed write
// ends a connection, whichever write it was, the loop reads and handles what the socket
// still holds, without waiting, to its end (empty, ended or reset) within a bound (the
// socket's receive buffer and what is held in front of it; a stop slice under a stop),
// whatever reads made no frame: a server's permanent Disconnected there ends the session
// as one read at any other time does. An exception escaping the loop sets terminal,
// clears authenticated and sets shutdown before the publisher is released.
void io_loop(IoLoopContext context) noexcept;

// How long a stop waits, after its STOP frame, for the server to close (the graceful close
// of ByteStream::close_gracefully).
inline constexpr Duration kStopLinger = Duration::from_millis(250);

// How long a stop may wait for its STOP frame to go out: first the rest of a write the
// stop cut short (ByteStream::begin_close), then the frame itself. A server that reads
// nothing gets no STOP, and the stop is not held past this, as the close is not past
// kStopLinger.
inline constexpr Duration kStopWriteBound = Duration::from_millis(250);

// Drops what the stream gathered and has not sent, writes the STOP frame within
// kStopWriteBound and, once it is out, closes the connection gracefully within
// kStopLinger, so that the close cannot destroy the STOP before the server reads it. When
// the STOP cannot go out (the failure is returned), the connection is abandoned instead:
// nothing that waited unsent, in the stream or in the socket, reaches the server later.
// `before_abandon` runs first then, while the stream can still be read.
VoidResult write_stop_and_close(ByteStream& stream, const std::function<void()>& before_abandon = {});

// A read or write failure met once the session's end was decided (`after`: "the stop"
// for stop_streaming(), shutdown(), close() or the client's end, "the server's end" for
// a permanent disconnect) is what that end brought about, or at least no news to the one
// who asked: it is logged at DEBUG, its text after "after <after>: ". Otherwise (`after`
// empty) it is logged at `level`.
void log_io_failure(log::Level level, std::string_view after, std::string message,
                    std::vector<log::Field> fields = {});

// Wall-clock nanoseconds since the epoch, at most INT64_MAX; 0 before the epoch.
std::uint64_t unix_nanos_now() noexcept;

}  // namespace corvexa::kesta
