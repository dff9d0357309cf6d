#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>

#include <fmt/format.h>

#include "corvexa/kesta/io_loop.hpp"
#include "corvexa/kesta/ring_publisher.hpp"
#include "corvexa/observability/log.hpp"
#include "kesta/recording_publisher.hpp"
#include "kesta/script_stream.hpp"

using namespace corvexa;
using namespace corvexa::kesta;
using namespace std::chrono_literals;
using test::Bytes;
using test::frame_bytes;
using test::ScriptStream;
using test::describe;
using test::FakePublisher;
using test::Published;
using R = kvbe::RemoveReason;

namespace {

struct Harness {
    std::shared_ptr<Published> published = std::make_shared<Published>();
    std::shared_ptr<IoShared> shared = std::make_shared<IoShared>();
    std::shared_ptr<IoCommandQueue> queue;
    std::optional<IoCommandQueue::Sender> sender;
    std::vector<std::unique_ptr<ScriptStream>> owned;  // every connection, kept past the loop
    ScriptStream* stream = nullptr;                   // the current connection
    std::vector<R> reconnects;
    std::vector<std::pair<std::int32_t, std::uint8_t>> answers;
    std::vector<std::unique_ptr<ScriptStream>> next_streams;  // handed out by reconnects, in order
    IoLoopContext context;

    explicit Harness(std::unique_ptr<ScriptStream> first, Duration read_timeout = Duration::from_secs(10)) {
        auto [q, s] = IoCommandQueue::create(16384, Duration::from_secs(5));
        queue = q;
        sender = s;
        stream = first.get();
        context.stream = std::make_unique<test::BorrowedStream>(*first);
        owned.push_back(std::move(first));
        context.commands = queue;
        context.publisher = std::make_unique<FakePublisher>(published);
        context.login_permissions = "perms";
        context.read_timeout = read_timeout;
        context.shared = shared;
        shared->authenticated = true;
        context.apply_req_response = [this](std::int32_t id, std::uint8_t result) { answers.emplace_back(id, result); };
        context.reconnect = [this](R reason, auto, EventPublisher&) -> Reconnection {
            reconnects.push_back(reason);
            if (next_streams.empty()) return {};
            owned.push_back(std::move(next_streams.front()));
            next_streams.erase(next_streams.begin());
            stream = owned.back().get();
            shared->authenticated = true;
            return {std::make_unique<test::BorrowedStream>(*stream), nullptr};
        };
    }

    void send(std::uint8_t code, Bytes payload) {
        ASSERT_TRUE(sender->try_send(io_command::WriteFrame{code, std::move(payload)}));
    }

    std::vector<std::string> run() {
        io_loop(std::move(context));
        std::vector<std::string> out;
        for (const auto& e : published->events) out.push_back(describe(e));
        return out;
    }
};

Bytes contract_frame(std::int32_t id, std::string_view root) {
    Bytes payload{0, 0, 0, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(root.size() + 3),
                  static_cast<std::uint8_t>(root.size())};
    for (char c : root) payload.push_back(static_cast<std::uint8_t>(c));
    payload.push_back(0);
    return frame_bytes(20, payload);
}

using Events = std::vector<std::string>;

// A replay of `n` entries, in bursts of 50 without a pause; each entry's payload byte
// counts down to 0.
class CountedReplay final : public Replay {
public:
    explicit CountedReplay(std::size_t n) : Replay(BurstPacer(Duration::from_millis(0), 50)), left_(n) {}
    std::optional<Entry> next(EventPublisher&) override {
        if (left_ == 0) return std::nullopt;
        --left_;
        return Entry{io_command::WriteFrame{21, Bytes(23, static_cast<std::uint8_t>(left_))}, {}};
    }

private:
    std::size_t left_;
};

Bytes disconnected_frame(R reason) {
    const auto code = static_cast<std::uint16_t>(reason);
    return frame_bytes(12, {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xFF)});
}

// What a server that answered `answers` requests and then told `reason` left in the
// socket: reads of 2,500 bytes, which cut frames, each followed by a read that makes no
// data while more waits (the rest of a record, records that carry none), then a reset.
void answers_then(ScriptStream& s, std::size_t answers, R reason) {
    Bytes all;
    for (std::size_t i = 0; i < answers; ++i) {
        const Bytes f = frame_bytes(40, {0, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0, 0, 0, 0});
        all.insert(all.end(), f.begin(), f.end());
    }
    const Bytes told = disconnected_frame(reason);
    all.insert(all.end(), told.begin(), told.end());
    for (std::size_t at = 0; at < all.size(); at += 2500) {
        const auto end = all.begin() + static_cast<std::ptrdiff_t>(std::min(at + 2500, all.size()));
        s.bytes(Bytes(all.begin() + static_cast<std::ptrdiff_t>(at), end));
        s.error(IoErrorKind::WouldBlock);
    }
    s.error(IoErrorKind::ConnectionReset);
}

}  // namespace

TEST(IoLoop, PublishesLoginFramesThenDecodedEventsAndReconnectsOnClose) {
    auto s = std::make_unique<ScriptStream>();
    // Open interest for contract 1: id 1, ms 5, open interest 6, date 20250117.
    s->bytes(contract_frame(1, "SPY")).bytes(frame_bytes(23, {0x1B, 0x5B, 0x6B, 0x20, 0x25, 0x01, 0x17, 0xDF}));
    s->bytes(frame_bytes(23, {}));  // an empty data row fails to decode
    Harness h(std::move(s));
    h.context.prelogin_frames = {control::Connected{}, control::Ping{{0}}};
    EXPECT_EQ(h.run(), (Events{"Connected", "Ping", "LoginSuccess perms", "ContractAssigned", "Data SPY STOCK",
                               "DecodeFailed", "Disconnected Unspecified"}));
    EXPECT_EQ(h.reconnects, std::vector<R>{R::Unspecified});
    EXPECT_FALSE(h.shared->authenticated);
    EXPECT_TRUE(h.published->released);
    EXPECT_GT(h.shared->last_event_ns.load(), 0);
}

TEST(IoLoop, FullRingDropsAndCountsTheLoginEvents) {
    auto s = std::make_unique<ScriptStream>();
    Harness h(std::move(s));
    h.published->room = 0;
    log::Capture capture;
    EXPECT_TRUE(h.run().empty());
    EXPECT_EQ(h.shared->dropped, 2u);  // LoginSuccess and the Disconnected of the close
    std::vector<std::string> warnings;
    for (const auto& e : capture.events())
        if (e.level == log::Level::Warn) warnings.push_back(e.message);
    EXPECT_EQ(warnings, (Events{"ring full while publishing LoginSuccess; dropped", "KESTA connection closed by server",
                                "ring full while publishing Disconnected (Unspecified); dropped"}));
}

// The session's ring, full of open interest nobody drains: the login and the drop of the
// connection still go in, behind the data that found room, and no drop of theirs is told.
TEST(IoLoop, ARingThatDataFilledStillTakesTheSessionsLoginAndDrop) {
    auto s = std::make_unique<ScriptStream>();
    s->bytes(contract_frame(1, "SPY"));
    for (int i = 0; i < 100; ++i) s->bytes(frame_bytes(23, {0x1B, 0x5B, 0x6B, 0x20, 0x25, 0x01, 0x17, 0xDF}));
    Harness h(std::move(s));
    auto cursors = std::make_shared<RingCursors>();
    auto [producer, poller] = build_poller_producer<RingEvent>(
        64, cursors, std::shared_ptr<std::atomic<std::uint64_t>>(h.shared, &h.shared->dropped));
    RingDrain<RingEvent> drain(std::move(poller), cursors, std::make_shared<std::atomic<bool>>(false),
                               std::make_shared<std::atomic<std::uint64_t>>(0), DrainSettings{});
    h.context.publisher = make_ring_publisher(std::move(producer));
    log::Capture capture;
    h.run();
    Events got;
    while (drain.drain_step([&](const RingEvent& e) { got.push_back(describe(e)); }).first == DrainOutcome::Drained) {
    }
    // The login, then what data may fill (the assignment and 54 ticks), then the drop.
    constexpr std::size_t kData = 64 - reserved_slots(64) - 1;
    ASSERT_EQ(got.size(), kData + 2);
    EXPECT_EQ(got.front(), "LoginSuccess perms");
    EXPECT_EQ(got[1], "ContractAssigned");
    EXPECT_EQ(got[kData], "Data SPY STOCK");
    EXPECT_EQ(got.back(), "Disconnected Unspecified");
    EXPECT_EQ(h.shared->dropped, 101 - kData);
    // No session event was refused; the first data event dropped was told, once.
    std::vector<std::string> told;
    for (const auto& e : capture.events()) {
        EXPECT_EQ(e.message.find("ring full while"), std::string::npos) << e.message;
        if (e.message.find("dropped_event_count()") != std::string::npos) told.push_back(e.field_text("dropped"));
    }
    EXPECT_EQ(told, std::vector<std::string>{"1"});
}

TEST(IoLoop, SilencePastTheReadDeadlineIsATimeoutEvenWithUnknownFrames) {
    for (bool unknown_frames : {false, true}) {
        auto s = std::make_unique<ScriptStream>();
        for (int i = 0; i < 40; ++i) {
            if (unknown_frames) s->bytes(frame_bytes(5, {1}), 10ms);
            else s->error(IoErrorKind::WouldBlock, 10ms);
        }
        Harness h(std::move(s), Duration::from_millis(60));
        log::Capture capture;
        EXPECT_EQ(h.run(), (Events{"LoginSuccess perms", "Disconnected TimedOut"}));
        EXPECT_EQ(h.reconnects, std::vector<R>{R::TimedOut});
        const auto warn = unknown_frames ? "KESTA delivering only unknown frames past the read deadline; reconnecting"
                                         : "KESTA read timed out (no frames inside the read deadline)";
        bool found = false;
        for (const auto& e : capture.events())
            if (e.message == warn) {
                found = true;
                EXPECT_EQ(e.field_text("timeout_ms"), "60");
                EXPECT_GE(std::stoull(e.field_text("quiet_ms")), 60u);
            }
        EXPECT_TRUE(found) << warn;
    }
}

TEST(IoLoop, IdleSlicesWriteQueuedCommandsAndFlushOncePerDrain) {
    auto s = std::make_unique<ScriptStream>();
    s->error(IoErrorKind::WouldBlock).error(IoErrorKind::WouldBlock);
    Harness h(std::move(s));
    h.send(21, {0, 0, 0, 1, 6, 3, 'S', 'P', 'Y', 0});
    h.send(22, {0, 0, 0, 2, 6, 3, 'S', 'P', 'Y', 0});
    h.send(10, {0});
    h.run();
    Bytes want = frame_bytes(21, {0, 0, 0, 1, 6, 3, 'S', 'P', 'Y', 0});
    for (const Bytes& f : {frame_bytes(22, {0, 0, 0, 2, 6, 3, 'S', 'P', 'Y', 0}), frame_bytes(10, {0})})
        want.insert(want.end(), f.begin(), f.end());
    EXPECT_EQ(h.stream->written, want);
    EXPECT_EQ(h.stream->flushes, 1);  // one for the drain, the ping's frame among the rest
    EXPECT_EQ(h.reconnects, std::vector<R>{R::Unspecified});  // the script's end
}

TEST(IoLoop, OversizedCommandBreaksTheConnection) {
    auto s = std::make_unique<ScriptStream>();
    s->error(IoErrorKind::WouldBlock);
    Harness h(std::move(s));
    h.send(21, Bytes(256, 1));
    h.send(10, {0});
    // The ping behind it stays queued for the reconnect procedure to deal with.
    std::optional<bool> ping_left;
    h.context.reconnect = [&](R reason, auto, EventPublisher&) -> Reconnection {
        h.reconnects.push_back(reason);
        ping_left = h.queue->try_recv().command.has_value();
        return {nullptr, nullptr, IoLoopEnd::GaveUp};
    };
    log::Capture capture;
    EXPECT_EQ(h.run(), (Events{"LoginSuccess perms", "Disconnected Unspecified"}));
    EXPECT_EQ(h.reconnects, std::vector<R>{R::Unspecified});
    EXPECT_EQ(ping_left, true);
    EXPECT_TRUE(h.stream->written.empty());
    const auto events = capture.events();
    const auto it = std::ranges::find(events, std::string("frame write failed; treating socket as broken and reconnecting"),
                                      &log::Event::message);
    ASSERT_NE(it, events.end());
    EXPECT_EQ(it->field_text("error"), "stream error (ProtocolError): frame payload too large: 256 bytes (max 255)");
}

// A replay after a drop goes out in the loop's write passes, each bounded by the output's
// room and its rounds, not by what the socket takes: a socket whose buffer takes everything
// (megabytes on a real connection) still has the loop read between passes, so the server's
// frames are read while a long replay is sent, and the replay still arrives whole, in order.
TEST(IoLoop, AReplayThatTheSocketTakesWholeStillLetsTheLoopReadBetweenPasses) {
    constexpr std::size_t kEntries = 40'000;  // 1 MB of frames
    auto first = std::make_unique<ScriptStream>();
    first->bytes(frame_bytes(12, {0, 15}));  // the server restarts: reconnect at once
    Harness h(std::move(first));
    auto second = std::make_unique<ScriptStream>();
    for (int i = 0; i < 200; ++i) second->error(IoErrorKind::WouldBlock);
    second->write_chunk = 1 << 20;
    ScriptStream* raw = second.get();
    std::optional<std::size_t> before_first_read;
    raw->on_read = [&] {
        if (!before_first_read) before_first_read = raw->written.size();
    };
    h.owned.push_back(std::move(second));
    h.context.reconnect = [&](R reason, auto, EventPublisher&) -> Reconnection {
        h.reconnects.push_back(reason);
        if (h.reconnects.size() > 1) return {nullptr, nullptr, IoLoopEnd::GaveUp};
        h.shared->authenticated = true;
        return {std::make_unique<test::BorrowedStream>(*raw), std::make_unique<CountedReplay>(kEntries)};
    };
    h.run();
    ASSERT_TRUE(before_first_read.has_value());
    // The first pass's four rounds, each of the output's room and the frame that passed it.
    EXPECT_LE(*before_first_read, 4 * (64 * 1024 + 25)) << "the loop wrote before it read again";
    ASSERT_EQ(raw->written.size(), kEntries * 25) << "the replay did not arrive whole";
    for (std::size_t i = 0; i < kEntries; ++i)
        ASSERT_EQ(raw->written[i * 25 + 2], static_cast<std::uint8_t>(kEntries - 1 - i)) << "entry " << i;
}

TEST(IoLoop, RequestResponsesAreSettledAndStillPublished) {
    auto s = std::make_unique<ScriptStream>();
    s->bytes(frame_bytes(40, {0, 0, 0, 7, 0, 0, 0, 2}));
    Harness h(std::move(s));
    EXPECT_EQ(h.run(), (Events{"LoginSuccess perms", "ReqResponse 7 2", "Disconnected Unspecified"}));
    EXPECT_EQ(h.answers, (std::vector<std::pair<std::int32_t, std::uint8_t>>{{7, 2}}));
}

TEST(IoLoop, PermanentDisconnectEndsAfterWritingQueuedCommands) {
    auto s = std::make_unique<ScriptStream>();
    s->bytes(frame_bytes(12, {0, 6})).bytes(frame_bytes(10, {0}));
    Harness h(std::move(s));
    h.send(21, {1});
    EXPECT_EQ(h.run(), (Events{"LoginSuccess perms", "Disconnected AccountAlreadyConnected",
                               "ReconnectsExhausted AccountAlreadyConnected 0"}));
    EXPECT_TRUE(h.reconnects.empty());
    EXPECT_TRUE(h.shared->exhausted);
    EXPECT_TRUE(h.shared->shutdown);
    EXPECT_EQ(h.stream->written, frame_bytes(21, {1}));
}

// What was queued still leaves after the server's end for good; a write of it that fails
// is that end's doing, not a stop's, and reconnects nothing.
TEST(IoLoop, AWriteThatFailsAfterThePermanentDisconnectIsLoggedAsTheServersEnd) {
    auto s = std::make_unique<ScriptStream>();
    s->bytes(frame_bytes(12, {0, 6}));
    s->fail_writes = true;
    Harness h(std::move(s));
    h.send(21, {1});
    log::Capture capture;
    EXPECT_EQ(h.run(), (Events{"LoginSuccess perms", "Disconnected AccountAlreadyConnected",
                               "ReconnectsExhausted AccountAlreadyConnected 0"}));
    EXPECT_TRUE(h.reconnects.empty());
    const auto events = capture.events();
    const auto logged = [&](std::string_view prefix) {
        return std::ranges::count_if(events, [&](const log::Event& e) {
            return e.level == log::Level::Debug && e.message.starts_with(prefix);
        });
    };
    EXPECT_EQ(logged("after the server's end: frame write failed"), 1);
    EXPECT_EQ(logged("after the stop: "), 0);
    EXPECT_EQ(capture.count(log::Level::Warn, kIoLoopLogTarget), 0u);
}

TEST(IoLoop, ServerDisconnectReconnectsAtOnceWithFreshState) {
    auto first = std::make_unique<ScriptStream>();
    first->bytes(contract_frame(1, "SPY")).bytes(frame_bytes(12, {0, 15}));
    Harness h(std::move(first));
    auto second = std::make_unique<ScriptStream>();
    // The same id after the reconnect: the contract map was emptied.
    second->bytes(frame_bytes(23, {0x1B, 0x5B, 0x6B, 0x20, 0x25, 0x01, 0x17, 0xDF}));
    auto* second_raw = second.get();
    h.next_streams.push_back(std::move(second));
    EXPECT_EQ(h.run(), (Events{"LoginSuccess perms", "ContractAssigned", "Disconnected ServerRestarting",
                               "Data __pending:1 UNKNOWN", "Disconnected Unspecified"}));
    EXPECT_EQ(h.reconnects, (std::vector<R>{R::ServerRestarting, R::Unspecified}));
    EXPECT_TRUE(second_raw->written.empty());
}

TEST(IoLoop, CommandsQueuedBeforeADropLeaveOnTheNewConnection) {
    auto first = std::make_unique<ScriptStream>();
    first->bytes(frame_bytes(12, {0, 12}));  // reconnect at once, without a command drain
    Harness h(std::move(first));
    ScriptStream* first_raw = h.stream;
    h.send(21, {1});
    auto second = std::make_unique<ScriptStream>();
    second->error(IoErrorKind::WouldBlock);
    auto* second_raw = second.get();
    h.next_streams.push_back(std::move(second));
    EXPECT_EQ(h.run(), (Events{"LoginSuccess perms", "Disconnected TooManyRequests", "Disconnected Unspecified"}));
    EXPECT_TRUE(first_raw->written.empty());
    EXPECT_EQ(second_raw->written, frame_bytes(21, {1}));
}

TEST(IoLoop, ShutdownCommandWritesStopAndEnds) {
    for (bool broken : {false, true}) {
        auto s = std::make_unique<ScriptStream>();
        s->error(IoErrorKind::WouldBlock);
        s->fail_writes = broken;
        Harness h(std::move(s));
        ASSERT_TRUE(h.sender->try_send(io_command::Shutdown{}));
        h.send(10, {0});
        log::Capture capture;
        EXPECT_EQ(h.run(), Events{"LoginSuccess perms"});
        EXPECT_TRUE(h.shared->shutdown);
        EXPECT_TRUE(h.reconnects.empty());
        EXPECT_EQ(h.stream->written, broken ? Bytes{} : (Bytes{1, 32, 0}));
        // Closed gracefully once the STOP is out, within the stop's linger; a broken
        // socket is left to be dropped.
        ASSERT_EQ(h.stream->closed.has_value(), !broken);
        if (!broken) {
            EXPECT_EQ(h.stream->closed->written, 3u);
            EXPECT_EQ(h.stream->closed->linger, kStopLinger);
        }
        // A STOP the socket cannot take is no failure of the stop that was asked.
        EXPECT_EQ(capture.count(log::Level::Warn, "corvexa::kesta::io_loop"), 0u);
        const auto stop_failures = std::ranges::count_if(capture.events(), [](const log::Event& e) {
            return e.level == log::Level::Debug && e.message == "failed to send STOP frame on shutdown";
        });
        EXPECT_EQ(stop_failures, broken ? 1 : 0);
    }
}

// The stop's flag is set before its Shutdown command is queued: the loop writes nothing
// that waited in the queue, only its STOP, once the write under way can end within the
// STOP's bound; when it cannot, the connection is abandoned with nothing more written.
TEST(IoLoop, AStopDropsWhatIsQueuedAndWritesOnlyItsStopOrAbandonsTheConnection) {
    for (const bool can_close : {true, false}) {
        SCOPED_TRACE(can_close);
        auto s = std::make_unique<ScriptStream>();
        s->error(IoErrorKind::WouldBlock);
        s->refuse_close = !can_close;
        Harness h(std::move(s));
        for (std::uint8_t i = 0; i < 3; ++i) h.send(21, {i});
        io_command::WriteFrames many;
        many.frames.assign(5, io_command::WriteFrame{22, {7}});
        ASSERT_TRUE(h.sender->try_send(std::move(many)));
        h.shared->shutdown = true;
        ASSERT_TRUE(h.sender->try_send(io_command::Shutdown{}));
        EXPECT_EQ(h.run(), Events{"LoginSuccess perms"});
        EXPECT_EQ(h.queue->queued_requests(), 0u);
        EXPECT_FALSE(h.queue->try_recv().command);
        EXPECT_EQ(h.stream->closing, kStopWriteBound);
        EXPECT_EQ(h.stream->written, can_close ? (Bytes{1, 32, 0}) : Bytes{});
        EXPECT_EQ(h.stream->abandoned, !can_close);
        EXPECT_EQ(h.stream->closed.has_value(), can_close);
    }
}

// A write or read that fails once the user's stop was asked (the stop came while it was
// under way) is the stop's: logged at DEBUG, no Disconnected, no reconnect, and no STOP
// on the connection that failed. The same failure without a stop still warns and
// reconnects.
TEST(IoLoop, AFailureAfterTheStopIsLoggedAtDebugAndStartsNoReconnect) {
    enum class Fault : std::uint8_t { Write, ReadError, ServerClose };
    struct Case {
        Fault fault;
        std::string text;
        log::Level level;
    };
    const Case cases[] = {
        {Fault::Write, "frame write failed; treating socket as broken and reconnecting", log::Level::Warn},
        {Fault::ReadError, "KESTA read error", log::Level::Error},
        {Fault::ServerClose, "KESTA connection closed by server", log::Level::Warn},
    };
    for (const auto& c : cases) {
        for (bool stopped : {true, false}) {
            SCOPED_TRACE(fmt::format("{} stopped={}", c.text, stopped));
            auto s = std::make_unique<ScriptStream>();
            ScriptStream* raw = s.get();
            if (c.fault == Fault::Write) s->error(IoErrorKind::WouldBlock);
            if (c.fault == Fault::ReadError) s->error(IoErrorKind::ConnectionReset);
            Harness h(std::move(s));
            // The stop comes while the failing write or read is under way.
            const auto stop = [&] {
                if (stopped) h.shared->shutdown = true;
            };
            if (c.fault == Fault::Write) {
                raw->fail_writes = true;
                raw->on_write = stop;
                h.send(21, {1});
            } else {
                raw->on_read = stop;
            }
            log::Capture capture;
            const Events events = h.run();
            const auto logged = [&](log::Level level, const std::string& text) {
                return std::ranges::count_if(capture.events(), [&](const log::Event& e) {
                    return e.level == level && e.message == text;
                });
            };
            if (stopped) {
                EXPECT_EQ(events, Events{"LoginSuccess perms"});
                EXPECT_TRUE(h.reconnects.empty());
                EXPECT_EQ(capture.count(log::Level::Warn, kIoLoopLogTarget), 0u);
                EXPECT_EQ(capture.count(log::Level::Error, kIoLoopLogTarget), 0u);
                EXPECT_EQ(logged(log::Level::Debug, "after the stop: " + c.text), 1);
                EXPECT_TRUE(raw->written.empty());
                EXPECT_FALSE(raw->closed.has_value());
            } else {
                EXPECT_EQ(events.back(), "Disconnected Unspecified");
                EXPECT_EQ(h.reconnects, std::vector<R>{R::Unspecified});
                EXPECT_EQ(logged(c.level, c.text), 1);
            }
        }
    }
}

// Whichever write fails, what the socket still holds is read first, to its end, however
// many reads of answers come before the server's reason and whether or not they make a
// frame: a server that ended the session for good and closed, which its TCP answers our
// waiting writes with a reset for, ends it as its reason says, with no new connection,
// under a stop too; a reason to reconnect is the drop's, told once.
TEST(IoLoop, AFailedWriteReadsWhatTheSocketHoldsToItsEnd) {
    enum class Road : std::uint8_t { Frame, JoinedFrames, Send, FlushBeforeShutdown, Stop, Replay };
    struct Case {
        const char* name;
        Road road;
        R told;
    };
    const Case cases[] = {
        {"a command's frame", Road::Frame, R::InvalidCredentials},
        {"a joined command's frames", Road::JoinedFrames, R::InvalidCredentials},
        {"the pass's send", Road::Send, R::InvalidCredentials},
        {"the flush before a Shutdown", Road::FlushBeforeShutdown, R::InvalidCredentials},
        {"the STOP", Road::Stop, R::InvalidCredentials},
        {"the replay's writes", Road::Replay, R::InvalidCredentials},
        {"a command's frame, told to reconnect", Road::Frame, R::TooManyRequests},
    };
    // None, and far more than a read pass takes (13 reads of them).
    for (const std::size_t answers : {std::size_t{0}, std::size_t{3000}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, behind {} answers", c.name, answers));
            // The replay's road: the first connection drops at once, and the replay's
            // writes fail on the next.
            auto first = std::make_unique<ScriptStream>();
            auto failing = c.road == Road::Replay ? std::make_unique<ScriptStream>() : nullptr;
            ScriptStream* raw = failing ? failing.get() : first.get();
            if (c.road == Road::Replay) first->bytes(disconnected_frame(R::ServerRestarting));
            // Nothing at the first read pass (which a stop does not make, and the replay's
            // writes come before), the server's answers and reason once the write has failed.
            else if (c.road != Road::Stop) raw->error(IoErrorKind::WouldBlock);
            answers_then(*raw, answers, c.told);
            raw->pollable();
            Harness h(std::move(first));
            h.published->room = answers + 10;
            if (failing) {
                h.owned.push_back(std::move(failing));
                h.context.reconnect = [&](R reason, auto, EventPublisher&) -> Reconnection {
                    h.reconnects.push_back(reason);
                    if (h.reconnects.size() > 1) return {};
                    h.shared->authenticated = true;
                    return {std::make_unique<test::BorrowedStream>(*raw), std::make_unique<CountedReplay>(5)};
                };
            }
            switch (c.road) {
                case Road::Frame: raw->fail_writes = true; h.send(21, {1}); break;
                case Road::JoinedFrames: {
                    raw->fail_writes = true;
                    io_command::WriteFrames many;
                    many.frames.assign(2, io_command::WriteFrame{22, {7}});
                    ASSERT_TRUE(h.sender->try_send(std::move(many)));
                    break;
                }
                case Road::Send: raw->fail_flushes = true; h.send(21, {1}); break;
                case Road::FlushBeforeShutdown:
                    raw->fail_flushes = true;
                    h.send(21, {1});
                    ASSERT_TRUE(h.sender->try_send(io_command::Shutdown{}));
                    break;
                case Road::Stop:
                    raw->fail_writes = true;
                    h.shared->shutdown = true;
                    ASSERT_TRUE(h.sender->try_send(io_command::Shutdown{}));
                    break;
                case Road::Replay: raw->fail_writes = true; break;
            }
            Events events = h.run();
            EXPECT_EQ(h.answers.size(), answers) << "answers left unread";
            EXPECT_EQ(std::erase_if(events, [](const std::string& e) { return e.starts_with("ReqResponse"); }), answers);
            std::vector<R> reconnects;
            if (c.road == Road::Replay) {
                ASSERT_GE(events.size(), 2u);
                EXPECT_EQ(events[1], "Disconnected ServerRestarting");
                events.erase(events.begin() + 1);
                reconnects.push_back(R::ServerRestarting);
            }
            const std::string told = fmt::format("Disconnected {}", kvbe::debug_name(c.told));
            if (c.told == R::TooManyRequests) {
                EXPECT_EQ(events, (Events{"LoginSuccess perms", told}));
                reconnects.push_back(R::TooManyRequests);
                EXPECT_EQ(h.reconnects, reconnects);
                EXPECT_FALSE(h.shared->exhausted);
                continue;
            }
            EXPECT_EQ(events, (Events{"LoginSuccess perms", told, "ReconnectsExhausted InvalidCredentials 0"}));
            EXPECT_EQ(h.reconnects, reconnects) << "a new connection after the server's end";
            EXPECT_TRUE(h.shared->exhausted);
            // No STOP is owed to a server that ended the session, even after a stop.
            EXPECT_TRUE(std::ranges::search(raw->written, Bytes{1, 32, 0}).empty());
            EXPECT_FALSE(raw->closed.has_value());
        }
    }
}

// The read after a failed write has a bound: a server that never stops sending (a frame
// at every read) is read up to it, and then the connection counts as broken, or, under a
// stop, is abandoned.
TEST(IoLoop, TheReadAfterAFailedWriteEndsAtItsBoundAgainstAServerThatNeverStops) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "the STOP's write" : "a command's write");
        auto s = std::make_unique<ScriptStream>();
        ScriptStream* raw = s.get();
        raw->pollable();
        raw->on_read = [raw] { raw->bytes(frame_bytes(10, {0})); };
        raw->fail_writes = true;
        Harness h(std::move(s));
        if (stop) {
            h.shared->shutdown = true;
            ASSERT_TRUE(h.sender->try_send(io_command::Shutdown{}));
        } else {
            h.send(21, {1});
        }
        h.run();
        EXPECT_EQ(h.reconnects, stop ? std::vector<R>{} : std::vector<R>{R::Unspecified});
        if (stop) {
            EXPECT_TRUE(raw->abandoned);
        }
    }
}

// A server that sends without pause holds the read pass to its rules all the same: bytes
// that make no whole frame within the read deadline are a silence, and a stop and the
// callers' commands are seen between its reads.
TEST(IoLoop, AReadPassUnderAFloodStillSeesItsDeadlineTheStopAndTheCommands) {
    {
        SCOPED_TRACE("a frame's bytes, one a read, 1 ms apart");
        auto s = std::make_unique<ScriptStream>();
        s->bytes({255, 10});
        for (int i = 0; i < 255; ++i) s->bytes({0}, 1ms);
        Harness h(std::move(s), Duration::from_millis(50));
        EXPECT_EQ(h.run(), (Events{"LoginSuccess perms", "Disconnected TimedOut"}));
        EXPECT_EQ(h.reconnects, std::vector<R>{R::TimedOut});
    }
    {
        SCOPED_TRACE("pings at every read");
        Bytes pings;
        for (int i = 0; i < 100; ++i) {
            const Bytes f = frame_bytes(10, {0});
            pings.insert(pings.end(), f.begin(), f.end());
        }
        auto s = std::make_unique<ScriptStream>();
        ScriptStream* raw = s.get();
        s->bytes(pings);
        Harness h(std::move(s));
        h.send(21, {1});
        // The stop comes once the command went out, between two reads of the flood.
        raw->on_read = [&] {
            raw->bytes(pings);
            if (!raw->written.empty()) h.shared->shutdown = true;
        };
        h.run();
        Bytes want = frame_bytes(21, {1});
        want.insert(want.end(), {1, 32, 0});
        EXPECT_EQ(raw->written, want);
        EXPECT_TRUE(h.reconnects.empty());
    }
}

TEST(IoLoop, AStopEndsAFrameThatTricklesInAndStillSendsTheStop) {
    // Each byte comes well inside the stall limit, so only the stop can end the frame.
    auto s = std::make_unique<ScriptStream>();
    s->bytes({255, 21});
    for (int i = 0; i < 255; ++i) s->bytes({1}, 1ms);
    ScriptStream* raw = s.get();
    Harness h(std::move(s));
    raw->on_read = [&] {
        if (raw->reads == 4) h.shared->shutdown = true;
    };
    EXPECT_EQ(h.run(), Events{"LoginSuccess perms"});
    EXPECT_TRUE(h.reconnects.empty());
    EXPECT_EQ(raw->reads, 4);
    EXPECT_EQ(raw->written, (Bytes{1, 32, 0}));
}

TEST(IoLoop, ClosedCommandQueueOrFailureEndsTheThread) {
    {
        auto s = std::make_unique<ScriptStream>();
        s->error(IoErrorKind::WouldBlock);
        Harness h(std::move(s));
        h.sender.reset();
        h.run();
        EXPECT_TRUE(h.shared->shutdown);
        EXPECT_FALSE(h.shared->terminal);
        EXPECT_TRUE(h.reconnects.empty());
    }
    {
        auto s = std::make_unique<ScriptStream>();
        Harness h(std::move(s));
        h.context.reconnect = [](R, auto, EventPublisher&) -> Reconnection {
            throw std::runtime_error("boom");
        };
        h.run();
        EXPECT_TRUE(h.shared->terminal);
        EXPECT_TRUE(h.shared->shutdown);
        EXPECT_FALSE(h.shared->authenticated);
        EXPECT_TRUE(h.published->released);
    }
}

TEST(IoLoop, FramesOfOneReadShareTheirReceiveTimeAndALaterReadGetsALaterOne) {
    // Open interest rows for contract 1: the first carries every field, the next ones a
    // change of the open interest each.
    const Bytes full = frame_bytes(23, {0x1B, 0x5B, 0x6B, 0x20, 0x25, 0x01, 0x17, 0xDF});
    const Bytes change = frame_bytes(23, {0x1B, 0x0B, 0x1D});
    Bytes together = contract_frame(1, "SPY");
    together.insert(together.end(), full.begin(), full.end());
    together.insert(together.end(), change.begin(), change.end());
    auto s = std::make_unique<ScriptStream>();
    s->bytes(together).bytes(change, 20ms);
    Harness h(std::move(s));
    h.run();
    std::vector<std::uint64_t> received;
    for (const auto& e : h.published->events)
        if (const auto* d = std::get_if<StreamData>(&e.v))
            received.push_back(std::get<data::OpenInterest>(d->v).received_at_ns);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_GT(received[0], 1'600'000'000'000'000'000u);
    EXPECT_EQ(received[1], received[0]);
    EXPECT_GE(received[2], received[0] + 15'000'000) << "the later read is stamped when it comes in";
}

TEST(IoLoop, TicksOfOneReadArePublishedTogetherAndAllSeenBeforeTheNextRead) {
    // A contract, then 40 open interest rows for it in one read, then one more row and a
    // row that fails to decode, each in a read of its own after a pause.
    const Bytes full = frame_bytes(23, {0x1B, 0x5B, 0x6B, 0x20, 0x25, 0x01, 0x17, 0xDF});
    const Bytes change = frame_bytes(23, {0x1B, 0x0B, 0x1D});
    Bytes burst = contract_frame(1, "SPY");
    burst.insert(burst.end(), full.begin(), full.end());
    for (int i = 0; i < 39; ++i) burst.insert(burst.end(), change.begin(), change.end());
    auto s = std::make_unique<ScriptStream>();
    s->bytes(burst).bytes(change, 5ms).bytes(frame_bytes(23, {}), 5ms);
    ScriptStream& stream = *s;
    Harness h(std::move(s));
    std::vector<std::size_t> unseen_at_reads;
    stream.on_read = [&] {
        std::lock_guard lk(h.published->mu);
        unseen_at_reads.push_back(h.published->unseen.size());
    };
    const Events events = h.run();

    ASSERT_EQ(events.size(), 45u);  // LoginSuccess, ContractAssigned, 41 ticks, DecodeFailed, Disconnected
    EXPECT_EQ(events[1], "ContractAssigned");
    EXPECT_EQ(std::count(events.begin(), events.end(), "Data SPY STOCK"), 41);
    EXPECT_EQ(events[43], "DecodeFailed");
    EXPECT_EQ(events.back(), "Disconnected Unspecified");
    std::vector<std::int32_t> open_interest;
    for (const auto& e : h.published->events)
        if (const auto* d = std::get_if<StreamData>(&e.v)) open_interest.push_back(std::get<data::OpenInterest>(d->v).open_interest);
    for (std::size_t i = 0; i < open_interest.size(); ++i) EXPECT_EQ(open_interest[i], static_cast<std::int32_t>(6 + i));
    ASSERT_FALSE(unseen_at_reads.empty());
    for (const std::size_t unseen : unseen_at_reads) EXPECT_EQ(unseen, 0u) << "an event waited unseen while the loop read";
}
