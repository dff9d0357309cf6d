#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sched.h>

#include "corvexa/kesta/ring.hpp"
#include "corvexa/kesta/ring_publisher.hpp"
#include "corvexa/observability/log.hpp"

namespace corvexa::kesta {
namespace {

// A slot as the ring sees one: empty until written, an event, or a marker that takes a
// sequence but is never delivered.
struct Slot {
    enum Kind : std::uint8_t { Empty, Event, Marker };
    Kind kind = Empty;
    std::int64_t value = 0;
    bool is_event() const noexcept { return kind == Event; }
};

struct Session {
    explicit Session(std::size_t size = 64, DrainSettings settings = {})
        : cursors(std::make_shared<RingCursors>()),
          dropped(std::make_shared<std::atomic<std::uint64_t>>(0)),
          terminal(std::make_shared<std::atomic<bool>>(false)),
          panics(std::make_shared<std::atomic<std::uint64_t>>(0)) {
        auto [p, poller] = build_poller_producer<Slot>(size, cursors, dropped);
        producer.emplace(std::move(p));
        drain.emplace(std::move(poller), cursors, terminal, panics, settings);
    }
    bool publish(std::int64_t v, Slot::Kind kind = Slot::Event) { return producer->publish_or_drop(Slot{kind, v}); }
    std::vector<std::int64_t> drain_values(DrainOutcome expect = DrainOutcome::Drained) {
        std::vector<std::int64_t> got;
        auto [outcome, count] = drain->drain_step([&](const Slot& s) { got.push_back(s.value); });
        EXPECT_EQ(outcome, expect);
        (void)count;
        return got;
    }

    std::shared_ptr<RingCursors> cursors;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped;
    std::shared_ptr<std::atomic<bool>> terminal;
    std::shared_ptr<std::atomic<std::uint64_t>> panics;
    std::optional<SequencedProducer<Slot>> producer;
    std::optional<RingDrain<Slot>> drain;
};

// What data may fill of a ring of 64: all but its reserved slots.
constexpr std::size_t kDataRoom64 = 64 - reserved_slots(64);

std::vector<std::int64_t> iota_values(std::int64_t from, std::size_t n) {
    std::vector<std::int64_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<std::int64_t>(i);
    return v;
}

TEST(EventRing, DataFillsAllButTheReservedSlotsThenIsDroppedAndCountedWithoutTouchingSlots) {
    static_assert(reserved_slots(64) == 8 && reserved_slots(131072) == 2048);
    Session s(64);
    for (std::size_t i = 0; i < kDataRoom64; ++i) ASSERT_TRUE(s.publish(static_cast<std::int64_t>(i)));
    EXPECT_FALSE(s.publish(64));
    EXPECT_EQ(s.dropped->load(), 1u);
    EXPECT_EQ(s.drain->ring_occupancy(), kDataRoom64);

    EXPECT_EQ(s.drain_values(), iota_values(0, kDataRoom64));  // the refused event overwrote nothing
    EXPECT_EQ(s.drain->ring_occupancy(), 0u);

    // Slots handed back are reused: the next sequences wrap onto them.
    for (std::size_t i = 0; i < kDataRoom64; ++i) ASSERT_TRUE(s.publish(100 + static_cast<std::int64_t>(i)));
    EXPECT_FALSE(s.publish(200));
    EXPECT_EQ(s.drain_values().front(), 100);
    EXPECT_EQ(s.dropped->load(), 2u);
}

TEST(EventRing, ReservedEventsFindRoomInARingThatDataFilledAndKeepTheirPlaceInTheOrder) {
    Session s(64);
    for (std::size_t i = 0; i < kDataRoom64; ++i) ASSERT_TRUE(s.publish(static_cast<std::int64_t>(i)));
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(reserved_slots(64)); ++i)
        s.producer->publish_reserved(Slot{Slot::Event, 1000 + i});
    EXPECT_EQ(s.producer->reserved_waiting(), 0u);  // all in the ring
    EXPECT_EQ(s.drain->ring_occupancy(), 64u);
    EXPECT_FALSE(s.publish(-1));  // data is still refused, and counted
    EXPECT_EQ(s.dropped->load(), 1u);
    auto want = iota_values(0, kDataRoom64);
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(reserved_slots(64)); ++i) want.push_back(1000 + i);
    EXPECT_EQ(s.drain_values(), want);

    // Reserved and data events mixed, data published later among them: one order.
    const auto later = [&](std::int64_t v) { return s.producer->try_publish_later([&](Slot& slot) { slot = {Slot::Event, v}; }); };
    ASSERT_TRUE(later(1));
    s.producer->publish_reserved(Slot{Slot::Event, 2});  // shows what waited before it
    ASSERT_TRUE(later(3));
    s.producer->flush();
    EXPECT_EQ(s.drain_values(), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(s.dropped->load(), 1u);
}

TEST(EventRing, ReservedEventsARingFullToItsLastSlotRefusesWaitAheadOfLaterEventsUntilThereIsRoom) {
    Session s(64);
    for (std::size_t i = 0; i < kDataRoom64; ++i) ASSERT_TRUE(s.publish(static_cast<std::int64_t>(i)));
    for (std::int64_t i = 0; i < 11; ++i) s.producer->publish_reserved(Slot{Slot::Event, 1000 + i});
    EXPECT_EQ(s.producer->reserved_waiting(), 3u);
    EXPECT_EQ(s.dropped->load(), 0u);
    EXPECT_EQ(s.drain_values().size(), 64u);
    // A data event published once there is room comes after those that waited.
    ASSERT_TRUE(s.publish(7));
    EXPECT_EQ(s.drain_values(), (std::vector<std::int64_t>{1008, 1009, 1010, 7}));

    // With a ring full again, waiting reserved events go in at the producer's flush, once
    // the consumer has made room; data offered while they wait is refused, not put first.
    for (std::size_t i = 0; i < kDataRoom64; ++i) ASSERT_TRUE(s.publish(static_cast<std::int64_t>(i)));
    for (std::int64_t i = 0; i < 10; ++i) s.producer->publish_reserved(Slot{Slot::Event, 2000 + i});
    EXPECT_FALSE(s.publish(-1));
    EXPECT_EQ(s.drain_values().size(), 64u);
    s.producer->flush();
    EXPECT_EQ(s.producer->reserved_waiting(), 0u);
    EXPECT_EQ(s.drain_values(), (std::vector<std::int64_t>{2008, 2009}));
    EXPECT_EQ(s.dropped->load(), 1u);  // the data alone
}

TEST(EventRing, ReservedEventsLeftWaitingAtTheEndComeAfterTheLastSlotTheOldestGivingWayPastTheBound) {
    for (const std::size_t extra : {std::size_t{2}, kReservedBacklog + 5}) {
        SCOPED_TRACE(extra);
        Session s(64);
        for (std::size_t i = 0; i < kDataRoom64; ++i) ASSERT_TRUE(s.publish(static_cast<std::int64_t>(i)));
        const std::size_t reserved = reserved_slots(64) + extra;
        for (std::size_t i = 0; i < reserved; ++i)
            s.producer->publish_reserved(Slot{Slot::Event, 1000 + static_cast<std::int64_t>(i)});
        const std::size_t gave_way = extra > kReservedBacklog ? extra - kReservedBacklog : 0;
        EXPECT_EQ(s.dropped->load(), gave_way);
        s.producer.reset();  // the io thread ends with events still waiting
        std::vector<std::int64_t> got = s.drain_values();
        ASSERT_EQ(got.size(), 64u);
        const auto left = s.drain_values(DrainOutcome::Ended);
        got.insert(got.end(), left.begin(), left.end());
        // The data, the reserved events in the ring, then those that waited, the newest kept.
        auto want = iota_values(0, kDataRoom64);
        const auto in_ring = iota_values(1000, reserved_slots(64));
        want.insert(want.end(), in_ring.begin(), in_ring.end());
        const auto waited = iota_values(1000 + static_cast<std::int64_t>(reserved_slots(64) + gave_way),
                                        extra - gave_way);
        want.insert(want.end(), waited.begin(), waited.end());
        EXPECT_EQ(got, want);
        EXPECT_TRUE(s.drain_values(DrainOutcome::Ended).empty());
    }
}

// A control event by its type's name, a ServerError by its text.
std::string name_of(const StreamControl& e) {
    if (const auto* error = std::get_if<control::ServerError>(&e.v)) return error->message;
    return std::visit([](const auto& x) { return std::string(typeid(x).name()); }, e.v);
}

// A ring of 64 whose data room is filled with pings and whose reserved slots hold the
// server's word, so that every reserved event after it waits.
struct FullRingOfEvents {
    std::shared_ptr<RingCursors> cursors = std::make_shared<RingCursors>();
    std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::atomic<int> wakes{0};
    std::unique_ptr<EventPublisher> publisher;
    std::optional<RingDrain<RingEvent>> drain;

    FullRingOfEvents() {
        auto [producer, poller] = build_poller_producer<RingEvent>(64, cursors, dropped, [this] { ++wakes; });
        drain.emplace(std::move(poller), cursors, std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<std::atomic<std::uint64_t>>(0), DrainSettings{});
        publisher = make_ring_publisher(std::move(producer));
        fill();
    }
    void fill() {
        for (std::size_t i = 0; i < kDataRoom64; ++i) EXPECT_TRUE(publisher->try_publish(StreamControl(control::Ping{})));
        for (std::size_t i = 0; i < reserved_slots(64); ++i)
            EXPECT_TRUE(publisher->try_publish(StreamControl(control::MarketOpen{})));
    }
    // What a drain step delivers, each event by its name.
    std::vector<std::string> drained() {
        std::vector<std::string> got;
        (void)drain->drain_step([&](const RingEvent& e) { got.push_back(name_of(std::get<StreamControl>(e.v))); });
        return got;
    }
};

TEST(EventRing, TheSessionsOwnEventsNeverGiveWayToTheServersWordWhichGivesWayOldestFirstPastItsBacklog) {
    // The server's word of each kind, the n-th of a flood.
    using Make = StreamControl (*)(std::size_t);
    const std::vector<std::pair<const char*, Make>> kinds = {
        {"ServerError", [](std::size_t n) { return StreamControl(control::ServerError{"e" + std::to_string(n)}); }},
        {"MarketOpen", [](std::size_t) { return StreamControl(control::MarketOpen{}); }},
        {"MarketClose", [](std::size_t) { return StreamControl(control::MarketClose{}); }},
        {"Restart", [](std::size_t) { return StreamControl(control::Restart{}); }},
        // Frames a server may send at any time, any number of times, whatever their names say.
        {"Connected", [](std::size_t) { return StreamControl(control::Connected{}); }},
        {"ReconnectedServer", [](std::size_t) { return StreamControl(control::ReconnectedServer{}); }},
    };
    constexpr std::size_t kFlood = 300;  // each of two floods alone passes the server's backlog
    for (const auto& [kind, make] : kinds) {
        SCOPED_TRACE(kind);
        FullRingOfEvents r;
        // A drop and its reconnect, a flood, the return, another flood, all while the ring is full.
        std::vector<StreamControl> published = {control::Disconnected{kvbe::RemoveReason::Unspecified},
                                                control::Reconnecting{kvbe::RemoveReason::Unspecified, 1, 250}};
        for (std::size_t i = 0; i < kFlood; ++i) published.push_back(make(i));
        published.push_back(control::LoginSuccess{"p"});
        published.push_back(control::Reconnected{});
        for (std::size_t i = kFlood; i < 2 * kFlood; ++i) published.push_back(make(i));
        for (const StreamControl& e : published) ASSERT_TRUE(r.publisher->try_publish(StreamControl(e)));
        const std::size_t gave_way = 2 * kFlood - kReservedBacklog;
        EXPECT_EQ(r.dropped->load(), gave_way);

        EXPECT_EQ(r.drained().size(), 64u);
        r.publisher->flush();  // the room the drain made takes what waits
        std::vector<std::string> got;
        for (auto batch = r.drained(); !batch.empty(); batch = r.drained()) {
            got.insert(got.end(), batch.begin(), batch.end());
            r.publisher->flush();
        }
        // The session's four in their order among the newest of the server's word.
        std::vector<std::string> want = {name_of(published[0]), name_of(published[1]),
                                         name_of(published[kFlood + 2]), name_of(published[kFlood + 3])};
        for (std::size_t i = gave_way; i < 2 * kFlood; ++i) want.push_back(name_of(make(i)));
        EXPECT_EQ(got, want);
    }
}

TEST(EventRing, TheSessionsOwnWaitingEventsGiveWayOnlyPastTheirOwnLargeBoundOldestFirst) {
    Session s(64);
    for (std::int64_t i = 0; i < 64; ++i) s.producer->publish_reserved(Slot{Slot::Event, i}, RingClass::Session);
    constexpr std::int64_t kPast = 3;
    const auto waiting = static_cast<std::int64_t>(kSessionEventBacklog) + kPast;
    for (std::int64_t i = 0; i < waiting; ++i) s.producer->publish_reserved(Slot{Slot::Event, 1000 + i}, RingClass::Session);
    EXPECT_EQ(s.producer->reserved_waiting(), kSessionEventBacklog);
    EXPECT_EQ(s.dropped->load(), static_cast<std::uint64_t>(kPast));
    s.producer.reset();
    EXPECT_EQ(s.drain_values(), iota_values(0, 64));
    EXPECT_EQ(s.drain_values(DrainOutcome::Ended), iota_values(1000 + kPast, kSessionEventBacklog));
}

TEST(EventRing, EachSessionWarnsOfItsOwnFirstLostWaitingEventThenAtMostOnceASecond) {
    log::Capture capture;
    const auto warnings = [&] {
        std::vector<std::string> lost;
        for (const auto& e : capture.events())
            if (e.target == "corvexa::kesta::ring" && e.level == log::Level::Warn) lost.push_back(e.field_text("lost"));
        return lost;
    };
    for (int session = 0; session < 2; ++session) {
        SCOPED_TRACE(session);
        const std::size_t before = warnings().size();
        const auto began = std::chrono::steady_clock::now();
        FullRingOfEvents r;
        for (std::size_t i = 0; i < kReservedBacklog + 100; ++i)
            r.publisher->try_publish(StreamControl(control::ServerError{"e"}));
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
        EXPECT_EQ(r.dropped->load(), 100u);
        const auto all = warnings();
        const std::vector<std::string> its(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        ASSERT_FALSE(its.empty());  // a second session is told of its own first loss too
        EXPECT_EQ(its.front(), "1");
        EXPECT_LE(its.size(), 1u + static_cast<std::size_t>(seconds.count()));
    }
}

TEST(EventRing, TheConsumerThatMakesRoomWakesAProducerWhoseEventsWaitAndOnlyThen) {
    FullRingOfEvents r;
    // A full ring with nothing waiting: draining it, and idle looks, wake nobody.
    EXPECT_EQ(r.drained().size(), 64u);
    EXPECT_FALSE(r.drain->has_work());
    EXPECT_EQ(r.drained().size(), 0u);
    EXPECT_EQ(r.wakes.load(), 0);
    // Full again, with four of the server's words waiting beyond it.
    r.fill();
    for (std::size_t i = 0; i < 4; ++i) r.publisher->try_publish(StreamControl(control::ServerError{"e" + std::to_string(i)}));
    EXPECT_EQ(r.wakes.load(), 0);  // no room made yet
    EXPECT_EQ(r.drained().size(), 64u);
    EXPECT_EQ(r.wakes.load(), 1);  // the drain that made room woke the producer, once
    EXPECT_FALSE(r.drain->has_work());
    EXPECT_EQ(r.wakes.load(), 1);
    r.publisher->flush();  // what the woken io thread does
    EXPECT_EQ(r.drained(), (std::vector<std::string>{"e0", "e1", "e2", "e3"}));
    EXPECT_FALSE(r.drain->has_work());
    EXPECT_EQ(r.wakes.load(), 1);
}

TEST(EventRing, EventsPublishedLaterAreSeenAtAFlushAPublishTheCapAFullRingOrTheEnd) {
    Session s(64);
    const auto later = [&](std::int64_t v) { return s.producer->try_publish_later([&](Slot& slot) { slot = {Slot::Event, v}; }); };

    ASSERT_TRUE(later(1));
    ASSERT_TRUE(later(2));
    EXPECT_TRUE(s.drain_values().empty());
    EXPECT_EQ(s.drain->ring_occupancy(), 0u);
    s.producer->flush();
    EXPECT_EQ(s.drain_values(), (std::vector<std::int64_t>{1, 2}));

    // A publish shows what waited before it.
    ASSERT_TRUE(later(3));
    ASSERT_TRUE(s.publish(4));
    EXPECT_EQ(s.drain_values(), (std::vector<std::int64_t>{3, 4}));

    // No more than the cap wait.
    constexpr auto cap = SequencedProducer<Slot>::kMaxUnseen;
    for (std::int64_t i = 0; i < cap - 1; ++i) ASSERT_TRUE(later(10 + i));
    EXPECT_TRUE(s.drain_values().empty());
    ASSERT_TRUE(later(10 + cap - 1));
    EXPECT_EQ(s.drain_values().size(), static_cast<std::size_t>(cap));

    // A refusal shows what filled the ring, so the consumer can make room.
    std::int64_t written = 0;
    while (later(100 + written)) ++written;
    EXPECT_EQ(written, static_cast<std::int64_t>(kDataRoom64));
    EXPECT_EQ(s.drain_values().size(), kDataRoom64);

    // Releasing the producer shows the last ones before the end.
    ASSERT_TRUE(later(7));
    s.producer.reset();
    EXPECT_EQ(s.drain_values(), std::vector<std::int64_t>{7});
    EXPECT_TRUE(s.drain_values(DrainOutcome::Ended).empty());
}

TEST(EventRing, MarkersTakeASequenceAndAreCountedButNeverDelivered) {
    Session s;
    s.publish(1);
    s.publish(0, Slot::Marker);
    s.publish(2);
    std::vector<std::int64_t> got;
    auto [outcome, count] = s.drain->drain_step([&](const Slot& x) { got.push_back(x.value); });
    EXPECT_EQ(outcome, DrainOutcome::Drained);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(got, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(s.drain->drain_step([](const Slot&) {}), std::make_pair(DrainOutcome::Drained, std::uint64_t{0}));
}

TEST(EventRing, OccupancyNeverReadsBelowZero) {
    RingCursors c;
    c.published = 5;
    c.consumed = 9;
    EXPECT_EQ(ring_occupancy(c), 0u);
    c.consumed = 2;
    EXPECT_EQ(ring_occupancy(c), 3u);
}

TEST(EventRing, AfterTheProducerEndsEverythingIsDeliveredThenEndedOrTerminalForEver) {
    for (bool terminal : {false, true}) {
        Session s;
        for (int i = 0; i < 10; ++i) s.publish(i);
        s.terminal->store(terminal);
        s.producer.reset();  // the io thread ends
        EXPECT_EQ(s.drain_values().size(), 10u);
        const auto end = terminal ? DrainOutcome::Terminal : DrainOutcome::Ended;
        EXPECT_TRUE(s.drain_values(end).empty());
        EXPECT_TRUE(s.drain_values(end).empty());
    }
    Session released;
    released.publish(1);
    released.drain->release();  // the client is dropped
    EXPECT_TRUE(released.drain_values(DrainOutcome::Ended).empty());
}

TEST(EventRing, SlowConsumerSeesEveryPublishedEventInOrderAndTheRestAreCountedAsDropped) {
    Session s(64);
    constexpr std::int64_t kEvents = 200'000;
    std::thread producer([&] {
        for (std::int64_t i = 0; i < kEvents; ++i) s.publish(i);
        s.producer.reset();
    });
    std::vector<std::int64_t> got;
    const DrainOutcome end = s.drain->for_each([&](const Slot& x) {
        got.push_back(x.value);
        if (got.size() % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
    producer.join();
    EXPECT_EQ(end, DrainOutcome::Ended);
    EXPECT_GT(s.dropped->load(), 0u);
    EXPECT_EQ(got.size() + s.dropped->load(), static_cast<std::uint64_t>(kEvents));
    for (std::size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]) << "at " << i;
    EXPECT_EQ(s.drain->drainer(), std::this_thread::get_id());
}

// A drain step that another thread holds inside its handler until release(); the session
// has something published for it.
struct StepHeldElsewhere {
    explicit StepHeldElsewhere(Session& s)
        : thread([this, &s] {
              s.drain->drain_step([this](const Slot&) {
                  in_handler.count_down();
                  go.wait();
              });
          }) {
        in_handler.wait();
    }
    void release() {
        go.count_down();
        thread.join();
    }

    std::latch in_handler{1};
    std::latch go{1};
    std::thread thread;
};

TEST(EventRing, ASecondDrainerIsToldBusyWithoutWaiting) {
    Session s;
    s.publish(1);
    StepHeldElsewhere first(s);
    EXPECT_EQ(s.drain->drain_step([](const Slot&) { FAIL() << "delivered twice"; }),
              std::make_pair(DrainOutcome::Busy, std::uint64_t{0}));
    first.release();
    EXPECT_TRUE(s.drain_values().empty());
}

TEST(EventRing, HasWorkAnswersWhetherADrainStepWouldFindAnything) {
    Session s;
    EXPECT_FALSE(s.drain->has_work());
    ASSERT_TRUE(s.producer->try_publish_later([](Slot& slot) { slot = {Slot::Event, 1}; }));
    EXPECT_FALSE(s.drain->has_work());  // not published yet
    s.producer->flush();
    EXPECT_TRUE(s.drain->has_work());
    EXPECT_EQ(s.drain_values(), std::vector<std::int64_t>{1});
    EXPECT_FALSE(s.drain->has_work());
    s.publish(2, Slot::Marker);  // consumed, though never delivered
    EXPECT_TRUE(s.drain->has_work());
    EXPECT_TRUE(s.drain_values().empty());
    EXPECT_FALSE(s.drain->has_work());

    // Another thread's step is reported Busy by a step of this one.
    s.publish(3);
    StepHeldElsewhere first(s);
    EXPECT_TRUE(s.drain->has_work());
    first.release();
    EXPECT_FALSE(s.drain->has_work());

    // The end is reported by a step, for ever, and so is a released poller's.
    s.producer.reset();
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(s.drain->has_work());
        EXPECT_TRUE(s.drain_values(DrainOutcome::Ended).empty());
    }
    Session released;
    released.drain->release();
    EXPECT_TRUE(released.drain->has_work());
}

TEST(EventRing, AThrowingHandlerSkipsThatEventCountsItAndTheBatchGoesOn) {
    log::Capture capture;
    Session s;
    for (int i = 0; i < 4; ++i) s.publish(i);
    std::vector<std::int64_t> got;
    auto [outcome, count] = s.drain->drain_step([&](const Slot& x) {
        if (x.value % 2 == 0) throw std::runtime_error("handler failed");
        got.push_back(x.value);
    });
    EXPECT_EQ(outcome, DrainOutcome::Drained);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(got, (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(s.panics->load(), 2u);
    // Warned for the first failure only (then at every 1024th).
    EXPECT_EQ(capture.count(log::Level::Warn, "corvexa::kesta::poller"), 1u);
    EXPECT_EQ(capture.events().back().field_text("panic_count"), "1");
}

TEST(EventRing, ADrainingThreadIsPinnedOnceToAnAvailableCoreAndWarnedOnceForAMissingOne) {
    const auto cores = usable_cores();
    ASSERT_TRUE(cores && !cores->empty());
    {
        log::Capture capture;
        Session s(64, DrainSettings{cores->back(), config::WaitMode::Spin, std::chrono::microseconds(1000)});
        std::thread t([&] {
            s.drain_values();
            s.drain_values();
            cpu_set_t set;
            CPU_ZERO(&set);
            ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
            EXPECT_EQ(CPU_COUNT(&set), 1);
            EXPECT_TRUE(CPU_ISSET(cores->back(), &set));
        });
        t.join();
        EXPECT_EQ(capture.count(log::Level::Debug, "corvexa::kesta::affinity"), 1u);
        EXPECT_EQ(capture.count(log::Level::Warn, "corvexa::kesta::affinity"), 0u);
    }
    log::Capture capture;
    const std::size_t missing = cores->back() + 1000;
    Session s(64, DrainSettings{missing, config::WaitMode::Spin, std::chrono::microseconds(1000)});
    // The first thread stays alive while the second drains, so their ids differ.
    std::latch first_done(1), finish(1);
    std::thread first([&] {
        s.drain_values();
        s.drain_values();
        first_done.count_down();
        finish.wait();
    });
    first_done.wait();
    std::thread second([&] {
        s.drain_values();
        s.drain_values();
    });
    second.join();
    finish.count_down();
    first.join();
    auto warnings = capture.events();
    std::erase_if(warnings, [](const log::Event& e) { return e.target != "corvexa::kesta::affinity"; });
    ASSERT_EQ(warnings.size(), 2u);  // once per draining thread, never retried on the same one
    EXPECT_EQ(warnings[0].message,
              "requested consumer core is outside the CPUs this process may run on; continuing unpinned");
    EXPECT_EQ(warnings[0].field_text("core"), std::to_string(missing));
    EXPECT_EQ(warnings[0].field_text("cpus"), cpu_list_text(*cores));
}

TEST(EventRing, TheCpusAConsumerCoreMustBeAmongReadAsACpuList) {
    struct Case {
        std::vector<std::size_t> cores;
        const char* text;
    };
    for (const Case& c : {Case{{}, ""}, Case{{5}, "5"}, Case{{0, 1}, "0-1"}, Case{{0, 1, 2, 3, 8}, "0-3,8"},
                          Case{{1, 3, 4, 5, 7, 9, 10}, "1,3-5,7,9-10"}}) {
        EXPECT_EQ(cpu_list_text(c.cores), c.text);
    }
}

TEST(EventRing, SessionSlotsDeliverEventsPassOverFailedFramesAndReleaseAnEventWhenTheSlotIsReused) {
    auto cursors = std::make_shared<RingCursors>();
    auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto [producer, poller] = build_poller_producer<RingEvent>(64, cursors, dropped);
    RingDrain<RingEvent> drain(std::move(poller), cursors, std::make_shared<std::atomic<bool>>(false),
                               std::make_shared<std::atomic<std::uint64_t>>(0), DrainSettings{});
    auto contract = std::make_shared<const protocol::Contract>(protocol::Contract::stock("SPY"));
    producer.publish_or_drop(StreamData(data::OpenInterest{.contract = contract, .ms_of_day = 1, .open_interest = 10,
                                                           .date = 20240102, .received_at_ns = 0}));
    producer.publish_or_drop(KestaEventInternal::DecodeFailed{});
    producer.publish_or_drop(StreamControl(control::MarketOpen{}));
    std::vector<std::size_t> kinds;
    auto [outcome, count] = drain.drain_step([&](const RingEvent& e) { kinds.push_back(e.v.index()); });
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1}));
    // A consumed event stays in its slot until the producer comes round to it again.
    EXPECT_EQ(contract.use_count(), 2);
    // Sequences 3 to 58 fill what data may; 64, the OpenInterest's slot, needs more room.
    for (std::size_t i = 0; i < kDataRoom64; ++i)
        ASSERT_TRUE(producer.publish_or_drop(KestaEventInternal::DecodeFailed{}));
    EXPECT_EQ(dropped->load(), 0u);  // every slot had been handed back
    EXPECT_FALSE(producer.publish_or_drop(KestaEventInternal::DecodeFailed{}));
    EXPECT_EQ(dropped->load(), 1u);
    EXPECT_EQ(contract.use_count(), 2);
    (void)drain.drain_step([](const RingEvent&) {});
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(producer.publish_or_drop(KestaEventInternal::DecodeFailed{}));
    EXPECT_EQ(contract.use_count(), 1);
}

TEST(EventRing, TheIoLoopsPublisherKeepsRoomForSessionEventsOnlyAndItsReleaseEndsTheStream) {
    auto cursors = std::make_shared<RingCursors>();
    auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto [producer, poller] = build_poller_producer<RingEvent>(64, cursors, dropped);
    auto terminal = std::make_shared<std::atomic<bool>>(false);
    RingDrain<RingEvent> drain(std::move(poller), cursors, terminal, std::make_shared<std::atomic<std::uint64_t>>(0),
                               DrainSettings{});
    auto publisher = make_ring_publisher(std::move(producer));
    // Pings, then answers, fill what data may, and are then refused like data.
    for (std::size_t i = 0; i < kDataRoom64; ++i) {
        KestaEventInternal e = i % 2 == 0 ? KestaEventInternal(StreamControl(control::Ping{{0}}))
                                          : KestaEventInternal(StreamControl(control::ReqResponse{1, 0}));
        ASSERT_TRUE(publisher->try_publish(std::move(e)));
    }
    EXPECT_FALSE(publisher->try_publish(StreamControl(control::Ping{{0}})));
    EXPECT_FALSE(publisher->try_publish_later(StreamControl(control::ContractAssigned{1, nullptr})));
    EXPECT_FALSE(publisher->try_publish(StreamControl(control::ReqResponse{2, 0})));
    // The session's drop, its reconnect and its end find room, beyond the reserve too.
    const std::vector<StreamControl> session = {
        control::Disconnected{kvbe::RemoveReason::Unspecified},
        control::Reconnecting{kvbe::RemoveReason::Unspecified, 1, 0},
        control::Connected{},
        control::LoginSuccess{"p"},
        control::Reconnected{},
        control::MarketClose{},
        control::Disconnected{kvbe::RemoveReason::TimedOut},
        control::Reconnecting{kvbe::RemoveReason::TimedOut, 1, 0},
        control::ReconnectsExhausted{kvbe::RemoveReason::TimedOut, 1},
    };
    static_assert(reserved_slots(64) == 8);  // the last one waits for room
    for (const StreamControl& e : session) ASSERT_TRUE(publisher->try_publish(StreamControl(e)));
    EXPECT_EQ(dropped->load(), 0u);  // the io loop counts the refusals; the ring took the rest
    terminal->store(true);  // the io thread failed before it released the publisher
    publisher.reset();
    std::vector<std::size_t> kinds;
    const auto record = [&](const RingEvent& e) { kinds.push_back(std::get<StreamControl>(e.v).v.index()); };
    EXPECT_EQ(drain.drain_step(record).first, DrainOutcome::Drained);
    EXPECT_EQ(drain.drain_step(record).first, DrainOutcome::Terminal);
    ASSERT_EQ(kinds.size(), kDataRoom64 + session.size());
    const std::vector<std::size_t> told(kinds.begin() + kDataRoom64, kinds.end());
    std::vector<std::size_t> want;
    for (const StreamControl& e : session) want.push_back(e.v.index());
    EXPECT_EQ(told, want);
    EXPECT_EQ(drain.drain_step(record).first, DrainOutcome::Terminal);
}

TEST(IdleWaiter, BackoffSpinsForTwoMillisecondsThenSleepsAndActivityRestartsTheAllowance) {
    IdleWaiter w(config::WaitMode::Backoff, std::chrono::microseconds(1));
    const auto t0 = IdleWaiter::Clock::now();
    using std::chrono::microseconds;
    EXPECT_EQ(w.idle(t0), IdleWaiter::Step::Spun);
    EXPECT_EQ(w.idle(t0 + microseconds(1999)), IdleWaiter::Step::Spun);
    EXPECT_EQ(w.idle(t0 + microseconds(2000)), IdleWaiter::Step::Slept);
    EXPECT_EQ(w.idle(t0 + microseconds(5000)), IdleWaiter::Step::Slept);
    w.active();
    EXPECT_EQ(w.idle(t0 + microseconds(5001)), IdleWaiter::Step::Spun);
    EXPECT_EQ(w.idle(t0 + microseconds(7001)), IdleWaiter::Step::Slept);
}

TEST(IdleWaiter, OnlyParkAndBackoffEverSleep) {
    const auto now = IdleWaiter::Clock::now();
    const auto later = now + std::chrono::seconds(1);
    for (auto mode : {config::WaitMode::Spin, config::WaitMode::BusySpin}) {
        IdleWaiter w(mode, std::chrono::microseconds(1));
        EXPECT_EQ(w.idle(now), IdleWaiter::Step::Spun);
        EXPECT_EQ(w.idle(later), IdleWaiter::Step::Spun);
    }
    IdleWaiter park(config::WaitMode::Park, std::chrono::microseconds(1));
    EXPECT_EQ(park.idle(now), IdleWaiter::Step::Slept);
}

}  // namespace
}  // namespace corvexa::kesta
