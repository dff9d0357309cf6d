#include "corvexa/kesta/io_loop.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "corvexa/kesta/decode.hpp"
#include "corvexa/kesta/protocol/wire.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/util/stop.hpp"
#include "corvexa/util/sync_point.hpp"

namespace corvexa::kesta {

VoidResult write_stop_and_close(ByteStream& stream, const std::function<void()>& before_abandon) {
    const auto abandon = [&] {
        if (before_abandon) before_abandon();
        stream.abandon();
    };
    if (!stream.begin_close(kStopWriteBound)) {
        abandon();
        return fail(Error::io(IoError{IoErrorKind::TimedOut, 0,
                                      "the write under way did not finish within the STOP's bound"}));
    }
    if (auto r = write_raw_frame(stream, static_cast<std::uint8_t>(kvbe::StreamMsgType::Stop),
                                 protocol::build_stop_payload());
        !r) {
        abandon();
        return r;
    }
    stream.close_gracefully(kStopLinger);
    return {};
}

void publish_control(EventPublisher& publisher, std::atomic<std::uint64_t>& dropped, StreamControl event,
                     std::string_view ring_full_warning) {
    if (publisher.try_publish(KestaEventInternal(std::move(event)))) return;
    dropped.fetch_add(1);
    log::warn(kIoLoopLogTarget, std::string(ring_full_warning));
}

void log_io_failure(log::Level level, std::string_view after, std::string message, std::vector<log::Field> fields) {
    if (after.empty()) {
        log::event(level, kIoLoopLogTarget, std::move(message), std::move(fields));
        return;
    }
    log::event(log::Level::Debug, kIoLoopLogTarget, fmt::format("after {}: {}", after, message), std::move(fields));
}

std::uint64_t unix_nanos_now() noexcept {
    const auto ns = epoch_nanos(std::chrono::system_clock::now());
    return ns ? std::min<std::uint64_t>(*ns, INT64_MAX) : 0;
}

namespace {

using Clock = std::chrono::steady_clock;
using R = kvbe::RemoveReason;

std::uint64_t millis_since(Clock::time_point t) noexcept {
    const auto d = Clock::now() - t;
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool is_idle_timeout(const IoError& e) noexcept {
    return e.kind == IoErrorKind::WouldBlock || e.kind == IoErrorKind::TimedOut || e.os_code == 997;
}

// Reads a pass takes before the loop turns to the writes (8 KiB each at most).
constexpr std::size_t kReadPassFills = 8;
// Bytes of commands gathered for the socket at most before the loop stops taking commands
// (one command may pass it by its own size): what waits beyond it waits in the queue,
// counted against its bound, so callers wait as the server reads.
constexpr std::size_t kOutputRoom = 64 * 1024;
// Rounds of taking commands a write pass makes while the socket takes all it is given.
constexpr std::size_t kWritePassRounds = 4;
// What the read after a failed write takes at most beyond the socket's receive buffer
// (what the socket can hold when the write failed): what the reader and the TLS layer
// hold in front of it. It is the whole bound where the stream is no socket.
constexpr std::size_t kWhatIsLeftMargin = 256 * 1024;
// A read after a failed write that made no data still took a socket read (part of a
// record, records without data): it costs this much of that read's bound, so that a
// stream that keeps telling of input it makes nothing of cannot hold the read.
constexpr std::size_t kEmptyReadCost = BufferedReader::kCapacity;
// Reads the read after a failed write takes at least once a stop is seen, however long
// its stop slice was in the machine's time: a busy machine's pause does not cut it short
// of what one slice reads.
constexpr std::size_t kLeftReadsUnderStop = 128;

// Whether the socket still holds input, or its end or a failure, that a read making no
// data has not reached: a duplex stream's read takes one socket read at most.
bool socket_holds_more(int fd) noexcept {
    pollfd p{fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && p.revents != 0;
}

// The socket's receive buffer, 0 where the stream has no socket.
std::size_t receive_buffer_bytes(int fd) noexcept {
    int bytes = 0;
    socklen_t len = sizeof bytes;
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &len) != 0 || bytes < 0) return 0;
    return static_cast<std::size_t>(bytes);
}

// The connection's reads as the loop's reader takes them: through the stop's guard, or,
// while the loop reads what the socket still holds after a failed write, straight from a
// stream that never waits in its reads (a duplex one), so that the stop that may have
// cut the write short does not hide what the server said before it.
class ConnectionReads final : public ByteReader {
public:
    ConnectionReads(StoppableReader& guard, ByteStream& stream, bool duplex) noexcept
        : guard_(&guard), stream_(&stream), duplex_(duplex) {}
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
        return unguarded && duplex_ ? stream_->read(buf) : guard_->read(buf);
    }
    bool unguarded = false;

private:
    StoppableReader* guard_;
    ByteStream* stream_;
    bool duplex_;
};

// One connection's worth of loop state, and the loop's steps over it.
class Loop {
public:
    explicit Loop(IoLoopContext& c) : c_(c), shared_(*c.shared) { payload_.reserve(kMaxFramePayload); }

    void run() {
        for (StreamControl& frame : c_.prelogin_frames)
            publish_or_warn(std::move(frame), "ring full while publishing pre-login control frame; dropped");
        publish_or_warn(control::LoginSuccess{std::move(c_.login_permissions)},
                        "ring full while publishing LoginSuccess; dropped");
        start_connection();

        std::optional<R> pending;
        while (true) {
            if (pending) {
                if (!reconnect(*pending)) return finish();
                pending.reset();
                if (ended()) return finish();
                // The replay's first burst leaves before anything of the new connection is
                // read, so that one that fits in it has ended before the server's answers.
                pending = write_pass();
                continue;
            }
            pending = pass();
            if (pending) continue;
            if (ended()) return finish();
        }
    }

private:
    // Why the loop ends, held here once, set where the loop sees each cause, the reconnect
    // procedure's ends included. The shared flag is what other threads read of it, and how
    // their stop reaches the loop. After the server's end for good, what was queued by then
    // still leaves.
    using End = IoLoopEnd;

    // Whether the loop is to end; a stop another thread asked for is seen here first.
    bool ended() noexcept {
        if (end_ == End::None && shared_.shutdown.load()) end_ = End::Stopped;
        return end_ != End::None;
    }
    // The first cause seen is the end, with two exceptions, both over a stop (Stopped, or
    // SendersGone, which ends as one), whose STOP is then not owed or cannot go out:
    // - the server's end for good (ServerEnded), which the loop reads once a stop is seen
    //   only in what the socket still holds after a failed write: the server ended the
    //   session on a connection that takes nothing more;
    // - a connection that broke under the stop (Broken): nothing more can go out on it.
    // Nothing overtakes any other end. The flag tells the other threads, but for a
    // reconnect that gave up, after which the session's own stop still has its work to do.
    void end_by(End why) noexcept {
        const bool a_stop = end_ == End::Stopped || end_ == End::SendersGone;
        if (end_ == End::None || (a_stop && (why == End::ServerEnded || why == End::Broken))) end_ = why;
        if (why != End::GaveUp) shared_.shutdown.store(true);
    }
    // A stop is under way: nothing more is read or taken, and the STOP decides the close.
    bool stopping() noexcept { return ended() && end_ != End::ServerEnded && end_ != End::GaveUp; }
    // A failure met once the end was decided is that end's doing, logged at DEBUG (true);
    // before, it is logged at `level` (false).
    bool log_failure(log::Level level, std::string_view text, std::vector<log::Field> fields) {
        const bool over = ended();
        const std::string_view after = !over                       ? std::string_view{}
                                       : end_ == End::ServerEnded ? std::string_view{"the server's end"}
                                                                  : std::string_view{"the stop"};
        log_io_failure(level, after, std::string(text), std::move(fields));
        return over;
    }

    // One turn of the loop: what the server sent, then what the callers queued and the
    // replay, then a wait for either (or for a timer); the reason of a drop, if one happened.
    std::optional<R> pass() {
        if (auto drop = read_pass()) return drop;
        if (guard_->refused() || stopping()) return std::nullopt;
        if (auto drop = write_pass()) return drop;
        // Any end (a stop, the server's end for good, a closed queue) is the caller's at once.
        if (ended()) return std::nullopt;
        wait();
        return std::nullopt;
    }

    enum class Reading : std::uint8_t { Pass, WhatIsLeft };

    // Reads and dispatches what the socket holds, until it holds nothing more, a drop, a
    // stop or the pass's bound, which leaves the rest for the next turn so the writes are
    // not starved by a server that sends without pause. The stop and the read deadline
    // are looked at on every step, whatever the last read brought: bytes that make no
    // whole frame within the deadline are a silence like none at all.
    std::optional<R> read_pass() {
        more_to_read_ = false;
        return read_frames(Reading::Pass);
    }

    // What the socket still holds once a write failed, read and handled before the
    // connection counts as broken, whatever the write was: a server that ends the session
    // and closes while our writes wait unread in its socket makes its TCP answer them with
    // a reset, and what it sent before, its reason among it, waits in ours, behind as many
    // answers as it wrote. Read as a pass reads and without waiting, to the socket's end:
    // until it holds nothing more, its end or a failure (none of them news here), a read
    // that makes no frame being no reason to stop; within the socket's receive buffer
    // (and what is held in front of it), and a stop slice once a stop is seen. A
    // Disconnected among it is the drop's reason (published as the server's), and a
    // permanent one the loop's end, over a stop too (end_by).
    std::optional<R> read_what_is_left() {
        reads_->unguarded = true;
        auto told = read_frames(Reading::WhatIsLeft);
        reads_->unguarded = false;
        return told;
    }

    // The bound of a read after a failed write: bytes, and, from a stop seen during it,
    // a stop slice and kLeftReadsUnderStop reads.
    struct LeftBound {
        std::size_t bytes = 0;
        std::optional<Clock::time_point> stop_at;
        std::size_t reads_under_stop = 0;

        // Whether the read is to end before its next step.
        bool reached(const IoShared& shared) {
            if (bytes == 0) return true;
            if (!shared.shutdown.load()) return false;
            const auto now = Clock::now();
            if (!stop_at) stop_at = now + util::kStopSlice;
            return now >= *stop_at && reads_under_stop >= kLeftReadsUnderStop;
        }
        // A read of the stream that brought `n` bytes.
        void spend(std::size_t n) noexcept {
            bytes -= std::min(bytes, n);
            if (stop_at) ++reads_under_stop;
        }
    };

    std::optional<R> read_frames(Reading how) {
        const bool left = how == Reading::WhatIsLeft;
        std::size_t fills = 0;
        LeftBound bound;
        if (left) bound.bytes = receive_buffer_bytes(c_.stream->poll_fd()) + kWhatIsLeftMargin;
        while (true) {
            // A stop, or the server's end for good: nothing more is read. What is left after
            // a failed write is read to the server's end under a stop too, within its bound.
            if (left ? end_ == End::ServerEnded || bound.reached(shared_) : ended()) return std::nullopt;
            if (!frame_buffered(*reader_)) {
                if (!left && fills == kReadPassFills) {
                    more_to_read_ = true;
                    return std::nullopt;
                }
                // Events decoded so far are made visible before a read that may wait (a
                // stream without a descriptor waits in its reads).
                c_.publisher->flush();
                ++fills;
                auto got = reader_->fill();
                if (got && *got > 0) {
                    if (left) bound.spend(*got);
                    else if (!frame_buffered(*reader_) && silent_too_long()) return silence_ended();
                    continue;
                }
                if (left) {
                    if (got) return std::nullopt;  // the end of the stream
                    if (got.error().kind == IoErrorKind::Interrupted) continue;
                    // A read that made no data is no end while the socket holds more (a
                    // blocking stream's read waited for it: there is nothing more).
                    if (!duplex_ || !is_idle_timeout(got.error()) || !socket_holds_more(c_.stream->poll_fd()))
                        return std::nullopt;
                    bound.spend(kEmptyReadCost);
                    continue;
                }
                if (got) {  // the end of the stream
                    if (const auto rest = reader_->peek(); !rest.empty()) {
                        const auto header = rest.first(std::min<std::size_t>(rest.size(), 2));
                        return read_failed(frame_cut_short(header, rest.size() - header.size()));
                    }
                    return failed(log::Level::Warn, "KESTA connection closed by server", {}, R::Unspecified,
                                  "ring full while publishing Disconnected (Unspecified); dropped");
                }
                if (guard_->refused()) return std::nullopt;  // a stop: the caller sees the flag and ends
                if (got.error().kind == IoErrorKind::Interrupted) continue;
                if (is_idle_timeout(got.error())) return silent_too_long() ? silence_ended() : std::nullopt;
                return read_failed(Error::io(std::move(got.error())));
            }
            auto read = read_frame_into_with_stall_timeout(*reader_, payload_, c_.read_timeout);
            if (!read) return left ? std::nullopt : read_failed(read.error());
            if (read->kind == FrameRead::Kind::Skipped) {
                if (!left && silent_too_long())
                    return failed(log::Level::Warn,
                                  "KESTA delivering only unknown frames past the read deadline; reconnecting",
                                  silence_fields(), R::TimedOut,
                                  "ring full while publishing Disconnected (unknown-frame flood); dropped");
                continue;
            }
            // The clocks are read once per read of the connection: the frames it brought
            // in arrived together.
            if (reader_->inner_reads() != stamped_reads_) {
                stamped_reads_ = reader_->inner_reads();
                last_frame_ = Clock::now();
                shared_.last_event_ns.store(static_cast<std::int64_t>(unix_nanos_now()));
                received_ns_ = received_at_now();
            }
            if (!connected_at_) connected_at_ = last_frame_;
            // What the next frame will look up starts loading while this one decodes.
            prefetch_next_frame(*reader_, contracts_, delta_);
            auto event = decode_frame(static_cast<std::uint8_t>(read->code), payload_, received_ns_,
                                      shared_.authenticated, contracts_, delta_);
            if (event) {
                if (auto drop = dispatch(std::move(*event))) return drop;
            }
        }
    }

    std::optional<R> silence_ended() {
        return failed(log::Level::Warn, "KESTA read timed out (no frames inside the read deadline)", silence_fields(),
                      R::TimedOut, "ring full while publishing Disconnected (TimedOut); dropped");
    }

    std::optional<R> dispatch(KestaEventInternal&& event) {
        std::optional<R> reconnect_reason;
        std::optional<R> permanent;
        if (const auto* control = std::get_if<StreamControl>(&event.v)) {
            if (const auto* rr = std::get_if<control::ReqResponse>(&control->v)) {
                if (c_.apply_req_response) c_.apply_req_response(rr->req_id, rr->result);
            } else if (const auto* d = std::get_if<control::Disconnected>(&control->v)) {
                (is_permanent(d->reason) ? permanent : reconnect_reason) = d->reason;
            }
        }
        // The server's end for good is the loop's end, told before the event is seen, and
        // recorded before the flag tells it, so that a call the flag ends names the end.
        if (permanent) {
            record_reconnects_exhausted(shared_, *permanent, 0);
            end_by(End::ServerEnded);
        }
        // Ticks may wait for the rest of their read; a control event is seen at once, with
        // everything before it.
        const bool tick = !std::holds_alternative<StreamControl>(event.v);
        const bool published = tick ? c_.publisher->try_publish_later(std::move(event))
                                    : c_.publisher->try_publish(std::move(event));
        if (!published) data_dropped();
        if (reconnect_reason) {
            shared_.authenticated.store(false);
            return reconnect_reason;
        }
        if (permanent) publish_reconnects_exhausted(shared_, *c_.publisher, *permanent, 0);
        return std::nullopt;
    }

    // An event the full ring refused: counted, and logged at the session's first, since a
    // callback slower than the feed loses events with no other sign than the count.
    void data_dropped() noexcept {
        const std::uint64_t dropped = shared_.dropped.fetch_add(1) + 1;
        if (shared_.data_drop_told) return;
        shared_.data_drop_told = true;
        log::warn(kIoLoopLogTarget,
                  "event ring full: the consumer is slower than the feed, so events it has no room for are dropped "
                  "(logged once a session); dropped_event_count() reads how many",
                  {{"dropped", dropped}});
    }

    // Takes queued commands, then what a replay has next, while the stream's output has
    // room, and hands the socket what it takes now, a few times over while the socket takes
    // everything; a failed write drops the connection. Commands left in the queue wait there
    // (their senders wait for room) until the server has taken enough, and so does the rest
    // of a replay. Once a stop is under way, nothing more is taken: the loop's caller sees
    // it and sends the STOP.
    std::optional<R> write_pass() {
        more_to_write_ = false;
        for (std::size_t round = 1;; ++round) {
            bool full = false;
            if (auto drop = take_commands(full)) return drop;
            if (ended()) return std::nullopt;
            if (auto drop = replay_pass(full)) return drop;
            // The socket took all it was given and more may still wait: another round,
            // or, past the pass's bound, the next turn at once (after a look at the reads).
            if (!full || c_.stream->unsent() >= kOutputRoom) return std::nullopt;
            if (round == kWritePassRounds) {
                more_to_write_ = true;
                return std::nullopt;
            }
        }
    }

    // One round of the commands: `full` tells that it stopped at the output's room.
    std::optional<R> take_commands(bool& full) {
        bool wrote = false;
        while (!stopping()) {
            if (c_.stream->unsent() >= kOutputRoom) {
                full = true;
                break;
            }
            auto received = c_.commands->try_recv();
            if (!received.command) {
                if (received.closed) {
                    log::debug(kIoLoopLogTarget, "command channel disconnected, I/O thread exiting");
                    end_by(End::SendersGone);
                }
                break;
            }
            if (std::holds_alternative<io_command::Shutdown>(*received.command)) {
                end_by(End::Stopped);
                // What the queue held before the command leaves before the STOP, within a
                // write slice; a stop of the session sets the flag first, which drops it.
                if (wrote) {
                    if (auto f = c_.stream->flush(); !f) (void)write_failed(Error::io(std::move(f.error())));
                }
                return std::nullopt;
            }
            if (auto* many = std::get_if<io_command::WriteFrames>(&*received.command)) {
                for (const auto& frame : many->frames) {
                    // The rest of a long command is the stop's to drop.
                    if (stopping()) return std::nullopt;
                    if (auto r = write_raw_frame_no_flush(*c_.stream, frame.code, frame.payload); !r)
                        return write_failed(r.error());
                }
                wrote = wrote || !many->frames.empty();
                continue;
            }
            auto& frame = std::get<io_command::WriteFrame>(*received.command);
            if (auto r = write_raw_frame_no_flush(*c_.stream, frame.code, frame.payload); !r) return write_failed(r.error());
            wrote = true;
        }
        if (stopping()) return std::nullopt;
        // What was gathered leaves together, as much as the socket takes now; the rest
        // when it has room again.
        // A server that ended the session for good gets what was queued before its end the
        // same way, as far as the socket takes it: nothing follows it.
        if (wrote || c_.stream->unsent() > 0) {
            util::sync_point("kesta.send_gathered");
            if (auto f = c_.stream->send_some(); !f) return write_failed(Error::io(std::move(f.error())));
        }
        return std::nullopt;
    }

    // One round of the replay: its entries, burst by burst, while the output has room and
    // no pause is under way; each burst leaves together, and the pause after it is a timer
    // of the wait, not a sleep, so the reads and the commands go on through it. `full`
    // tells that it stopped at the output's room. Its end publishes its own event.
    std::optional<R> replay_pass(bool& full) {
        bool wrote = false;
        // Each burst leaves at once, so the stream's unsent output alone would not end the
        // round while the socket's buffer (megabytes) takes everything: the round also ends
        // once it has handed over the output's room, and the pass's rounds bound it.
        std::size_t handed = 0;
        while (replay_ && !stopping()) {
            if (Clock::now() < replay_resume_at_) break;
            if (c_.stream->unsent() >= kOutputRoom || handed >= kOutputRoom) {
                full = true;
                break;
            }
            util::sync_point("kesta.replay_step");
            auto entry = replay_->next(*c_.publisher);
            if (!entry) {
                replay_.reset();
                break;
            }
            if (auto r = write_raw_frame_no_flush(*c_.stream, entry->frame.code, entry->frame.payload); !r) {
                entry->fields.insert(entry->fields.begin(), {"error", r.error().display()});
                return write_failed_as("re-subscribe write failed; treating socket as broken and reconnecting",
                                     std::move(entry->fields));
            }
            wrote = true;
            handed += kFrameHeader + entry->frame.payload.size();
            if (!replay_->pacer().burst_done()) continue;
            wrote = false;
            util::sync_point("kesta.send_gathered");
            if (auto f = c_.stream->send_some(); !f)
                return write_failed_as("re-subscribe burst flush failed; treating socket as broken and reconnecting",
                                     {{"error", Error::io(std::move(f.error())).display()}});
            if (const Duration pause = replay_->pacer().next_pause(); !pause.is_zero())
                replay_resume_at_ = Clock::now() + pause.to_chrono();
        }
        if (wrote && !stopping()) {
            if (auto f = c_.stream->send_some(); !f)
                return write_failed_as("re-subscribe batch flush failed; treating socket as broken and reconnecting",
                                     {{"error", Error::io(std::move(f.error())).display()}});
        }
        return std::nullopt;
    }

    // Waits until the socket can be read or take the waiting bytes, a command or a stop
    // arrives, or a timer is due: the read deadline, a look at what the server took of
    // bytes still waiting, or the end of a replay's pause. A stream without a descriptor
    // waits in its own reads instead.
    void wait() {
        const int fd = c_.stream->poll_fd();
        if (fd < 0 || more_to_read_ || more_to_write_) return;
        const auto now = Clock::now();
        std::chrono::nanoseconds left = c_.read_timeout.to_chrono() - (now - last_frame_);
        if (const auto check = c_.stream->send_check_at(); check != ByteStream::TimePoint::max())
            left = std::min<std::chrono::nanoseconds>(left, check - now);
        // A paused replay goes on when its pause ends, if the output has room by then;
        // without room the socket's readiness wakes the loop first.
        if (replay_ && c_.stream->unsent() < kOutputRoom)
            left = std::min<std::chrono::nanoseconds>(left, replay_resume_at_ - now);
        const int wake_fd = c_.commands->wake_fd();
        // Without a wake-up descriptor the queue is looked at once a stop slice.
        if (wake_fd < 0) left = std::min<std::chrono::nanoseconds>(left, util::kStopSlice);
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        const int timeout = static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX));
        const std::uint8_t interest = c_.stream->poll_interest();
        pollfd fds[2] = {
            {fd, static_cast<short>(((interest & ByteStream::kReadable) != 0 ? POLLIN : 0) |
                                    ((interest & ByteStream::kWritable) != 0 ? POLLOUT : 0)),
             0},
            {wake_fd, POLLIN, 0},
        };
        c_.publisher->flush();
        const int ready = ::poll(fds, wake_fd < 0 ? 1 : 2, timeout);
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) c_.commands->clear_wake();
    }

    // The loop's end on its connection. A stop, announced by the shutdown flag and by the
    // Shutdown command, set and queued one after the other (whichever the loop saw first),
    // and the close of the queue write the session's STOP frame once, within
    // kStopWriteBound. What is still queued is dropped unwritten. A session the server
    // ended for good is owed none, and one whose connection failed under the stop is
    // abandoned.
    void finish() {
        c_.commands->drop_queued();
        if (connection_gone_ || (end_ != End::Stopped && end_ != End::SendersGone)) {
            c_.stream->abandon();
            return;
        }
        // Only a stop gets here, so a STOP the socket cannot take is no failure to report.
        if (auto r = write_stop_and_close(*c_.stream, [this] { (void)read_what_is_left(); }))
            log::debug(kIoLoopLogTarget, "sent STOP, I/O thread exiting");
        else
            log::debug(kIoLoopLogTarget, "failed to send STOP frame on shutdown", {{"error", r.error().display()}});
    }

    // Every failed write ends here, having read what the socket still held first. A write
    // the stop cut short (or that failed once the stop was asked) leaves the STOP still
    // owed: the stop's bounded close decides whether the connection can take it.
    std::optional<R> write_failed(const Error& e) {
        return write_failed_as("frame write failed; treating socket as broken and reconnecting",
                               {{"error", e.display()}});
    }
    std::optional<R> write_failed_as(std::string_view text, std::vector<log::Field> fields) {
        const auto told = read_what_is_left();
        if (log_failure(log::Level::Warn, text, std::move(fields))) return std::nullopt;
        if (told) return told;
        return drop(R::Unspecified, "ring full while publishing Disconnected (write error); dropped");
    }

    // A broken connection: logged, then dropped for the reconnect, unless the stop was
    // asked, which ends the loop instead. A connection whose read failed takes no STOP:
    // nothing the server could read follows a broken stream.
    std::optional<R> failed(log::Level level, std::string_view text, std::vector<log::Field> fields, R reason,
                            std::string_view ring_full_warning) {
        if (log_failure(level, text, std::move(fields))) {
            end_by(End::Broken);
            return std::nullopt;
        }
        return drop(reason, ring_full_warning);
    }

    std::optional<R> read_failed(const Error& e) {
        return failed(log::Level::Error, "KESTA read error", {{"error", e.display()}}, R::Unspecified,
                      "ring full while publishing Disconnected (read error); dropped");
    }

    // Publishes Disconnected and clears authenticated; the caller reconnects.
    R drop(R reason, std::string_view ring_full_warning) {
        util::sync_point("kesta.connection_given_up");
        publish_or_warn(control::Disconnected{reason}, ring_full_warning);
        shared_.authenticated.store(false);
        return reason;
    }

    // The procedure's new connection, or false at its end, which is the loop's: a stop
    // after its login is finished on the connection it logged in.
    bool reconnect(R reason) {
        auto next = c_.reconnect ? c_.reconnect(reason, connected_at_, *c_.publisher) : Reconnection{};
        if (next.end != End::None || !next.stream) {
            end_by(next.end == End::None ? End::GaveUp : next.end);
            if (next.stream) {
                c_.stream = std::move(next.stream);
                duplex_ = false;
                attach_reads(false);
            } else {
                connection_gone_ = true;  // the connection that dropped takes nothing more
            }
            return false;
        }
        c_.stream = std::move(next.stream);
        replay_ = std::move(next.replay);
        replay_resume_at_ = {};
        clear_decode_state(contracts_, delta_);
        start_connection();
        return true;
    }

    void start_connection() {
        // The loop reads while its writes wait: the socket turns non-blocking, and the
        // loop waits on it with poll. A stream that cannot is served as one that waits
        // in its reads.
        auto duplex = c_.stream->set_duplex();
        if (!duplex)
            log::warn(kIoLoopLogTarget, "could not make the KESTA socket non-blocking; reads and writes take turns",
                      {{"error", Error::io(duplex.error()).display()}});
        duplex_ = duplex && c_.stream->poll_fd() >= 0;
        attach_reads(duplex_);
        stamped_reads_ = 0;
        last_frame_ = Clock::now();
        connected_at_.reset();
    }

    // Every read of the connection goes through the guard, so a stop ends even a frame
    // whose bytes keep trickling in; `duplex`: its reads never wait.
    void attach_reads(bool duplex) {
        reader_.reset();
        guard_.emplace(*c_.stream, util::Stop(shared_.shutdown), StoppableReader::TimePoint::max());
        reads_.emplace(*guard_, *c_.stream, duplex);
        reader_.emplace(*reads_);
    }

    bool silent_too_long() const noexcept {
        return Duration::from_millis(millis_since(last_frame_)) >= c_.read_timeout;
    }

    std::vector<log::Field> silence_fields() const {
        return {{"timeout_ms", c_.read_timeout.as_millis_u64()}, {"quiet_ms", millis_since(last_frame_)}};
    }

    void publish_or_warn(StreamControl event, std::string_view ring_full_warning) {
        publish_control(*c_.publisher, shared_.dropped, std::move(event), ring_full_warning);
    }

    IoLoopContext& c_;
    IoShared& shared_;
    End end_ = End::None;
    bool connection_gone_ = false;  // the procedure ended with no connection: nothing to finish on
    bool duplex_ = false;           // the connection's reads never wait: it is polled
    std::optional<StoppableReader> guard_;
    std::optional<ConnectionReads> reads_;
    std::optional<BufferedReader> reader_;
    std::vector<std::uint8_t> payload_;
    DeltaState delta_;
    ContractMap contracts_;
    Clock::time_point last_frame_{};
    std::uint64_t stamped_reads_ = 0;  // the reader's inner_reads() when the clocks were read
    std::uint64_t received_ns_ = 0;    // the receive time of frames of that read
    std::optional<Clock::time_point> connected_at_;
    // What the connection's reconnect sends again, until it has been sent; the end of the
    // pause after its last burst.
    std::unique_ptr<Replay> replay_;
    Clock::time_point replay_resume_at_{};
    bool more_to_read_ = false;   // the last read pass ended at its bound, not at an empty socket
    bool more_to_write_ = false;  // the last write pass ended at its bound, commands or a replay still waiting
};

}  // namespace

void io_loop(IoLoopContext context) noexcept {
    IoShared& shared = *context.shared;
    try {
        Loop(context).run();
    } catch (...) {
        // The guard of the ring's producer: the consumer must learn that this end was a
        // failure, not a shutdown.
        shared.terminal.store(true);
        shared.authenticated.store(false);
        shared.shutdown.store(true);
        log::error(kIoLoopLogTarget, "kesta-io thread failed");
    }
    // Refuse commands before the consumer can see the end, so a command sent after the
    // drain reported it is never accepted for a loop that will not write it.
    if (context.commands) context.commands->close();
    context.publisher.reset();
    log::debug(kIoLoopLogTarget, "kesta-io thread exiting");
}

}  // namespace corvexa::kesta
