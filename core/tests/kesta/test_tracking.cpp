// The subscription set: the ordered keyed container under it, counts, pending requests,
// refusals, unsubscribe, expiry, ownership, and the restore walk that reads it live.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

#include "corvexa/kesta/tracking.hpp"
#include "corvexa/observability/log.hpp"
#include "corvexa/util/keyed_order.hpp"

using namespace corvexa;
using namespace corvexa::kesta;
using PContract = protocol::Contract;
using PKind = protocol::SubscriptionKind;
using Step = SubscriptionSet::Step;
using Sent = SubscriptionSet::Sent;

namespace {

// What a walk's cursor meets, in order, until the end.
std::vector<int> walk(util::KeyedOrder<int, int>& order, util::KeyedOrder<int, int>::Cursor& c) {
    std::vector<int> out;
    while (auto next = order.next(c)) out.push_back(*next->first);
    return out;
}

}  // namespace

TEST(KeyedOrder, FindsByKeyKeepsFirstAddedOrderAndCompactsItsHoles) {
    util::KeyedOrder<int, int> order;
    for (int i = 0; i < 1000; ++i) order.append(i, i * 10);
    for (int i = 0; i < 1000; i += 3) ASSERT_TRUE(order.erase(i));
    EXPECT_FALSE(order.erase(0));
    EXPECT_EQ(order.find(0), nullptr);
    ASSERT_NE(order.find(1), nullptr);
    EXPECT_EQ(*order.find(1), 10);
    std::vector<int> seen;
    order.for_each([&](int k, int v) {
        EXPECT_EQ(v, k * 10);
        seen.push_back(k);
    });
    ASSERT_EQ(seen.size(), order.size());
    EXPECT_TRUE(std::ranges::is_sorted(seen));
    // Erasing most of what is left compacts; the index still finds every value.
    for (int i = 1; i < 990; ++i) order.erase(i);
    for (int i = 990; i < 1000; ++i) {
        if (i % 3 != 0) {
            EXPECT_EQ(*order.find(i), i * 10);
        }
    }
    order.append(5, 50);  // added again: at the end
    seen.clear();
    order.for_each([&](int k, int) { seen.push_back(k); });
    EXPECT_EQ(seen.back(), 5);
}

TEST(KeyedOrder, ACursorSeesEveryValuePresentWhenItGetsThereOnceAcrossCompactions) {
    util::KeyedOrder<int, int> order;
    for (int i = 0; i < 200; ++i) order.append(i, i);
    util::KeyedOrder<int, int>::Cursor c;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(*order.next(c)->first, i);
    // Erased ahead of the cursor: never seen; erased behind it and compacted away: the
    // cursor keeps its place; added meanwhile: seen once, at the end.
    for (int i = 0; i < 150; ++i)
        if (i != 10 && i != 100) order.erase(i);
    order.append(1000, 0);
    order.append(3, 0);
    EXPECT_EQ(walk(order, c), (std::vector<int>{10, 100, 150, 151, 152, 153, 154, 155, 156, 157, 158, 159, 160, 161,
                                                162, 163, 164, 165, 166, 167, 168, 169, 170, 171, 172, 173, 174, 175,
                                                176, 177, 178, 179, 180, 181, 182, 183, 184, 185, 186, 187, 188, 189,
                                                190, 191, 192, 193, 194, 195, 196, 197, 198, 199, 1000, 3}));
    // At the end it waits for what comes; a clear leaves it before whatever follows.
    order.append(7, 0);
    EXPECT_EQ(walk(order, c), (std::vector<int>{7}));
    order.clear();
    order.append(8, 0);
    EXPECT_EQ(walk(order, c), (std::vector<int>{8}));
}

TEST(KeyedOrder, GrowthAndCompactionMoveEachValueAFewTimesAtAnySize) {
    // What the subscription set does with it: values appended, one more reserved before
    // each append, and a window of requests in flight, each appended as it is sent and
    // erased as it is answered, of a size that leaves an index rebuilt for its values alone
    // an append or two from full.
    constexpr int kOps = 1 << 16;
    struct Case {
        const char* name;
        bool reserve_each;
        int window;  // 0: nothing erased
    };
    for (const Case& c : {Case{"appended", false, 0}, Case{"one more reserved before each append", true, 0},
                          Case{"a window of 2046 in flight", false, 2046},
                          Case{"a window of 4094 in flight, one more reserved each time", true, 4094}}) {
        SCOPED_TRACE(c.name);
        util::KeyedOrder<int, int> order;
        for (int i = 0; i < kOps; ++i) {
            if (c.reserve_each) order.reserve(order.size() + 1);
            order.append(i, i);
            if (c.window != 0 && i >= c.window) {
                ASSERT_TRUE(order.erase(i - c.window));
            }
        }
        EXPECT_EQ(order.size(), static_cast<std::size_t>(c.window != 0 ? c.window : kOps));
        EXPECT_EQ(*order.find(kOps - 1), kOps - 1);
        EXPECT_LE(order.moved(), 16u * kOps);
    }
}

namespace {

struct Tracker {
    SubscriptionSet set;
    int owner_tag = 0;
    std::vector<IoCommand> sent;
    bool queue_full = false;

    Tracker() { set.adopt(owner()); }
    SubscriptionSet::Owner owner() const { return &owner_tag; }
    SendCommand send() {
        return [this](IoCommand c) -> Result<void> {
            if (queue_full) return std::unexpected(Error::stream(StreamErrorKind::Disconnected, "command queue full"));
            sent.push_back(std::move(c));
            return {};
        };
    }
    static PendingTarget per(PKind kind, const PContract& c) { return {PendingTarget::PerContract{kind, c}}; }
    static PendingTarget full_of(PKind kind, kvbe::SecType s) { return {PendingTarget::FullType{kind, s}}; }
    Result<void> subscribe(PKind kind, const PContract& c, std::int32_t id) {
        return set.subscribe(owner(), per(kind, c), id, io_command::WriteFrame{21, {}}, send());
    }
    Result<void> subscribe_full(PKind kind, kvbe::SecType s, std::int32_t id) {
        return set.subscribe(owner(), full_of(kind, s), id, io_command::WriteFrame{22, {}}, send());
    }
    // Whether the unsubscribe was queued; nothing when it failed.
    std::optional<bool> unsubscribe(PKind kind, const PContract& c) {
        auto queued = set.unsubscribe(owner(), per(kind, c), io_command::WriteFrame{51, {}}, send());
        return queued ? std::optional(*queued) : std::nullopt;
    }
    std::uint32_t count_of(const PContract& c, PKind kind = PKind::Quote) {
        auto e = set.entry(per(kind, c));
        return e ? e->count : 0;
    }
    std::vector<std::string> quoted() {
        std::vector<std::string> out;
        for (const auto& [kind, c] : set.contracts()) out.emplace_back(c.root());
        return out;
    }
};

const PContract kSpy = PContract::stock("SPY");

}  // namespace

TEST(KestaTracking, RepeatedSubscribesCountAndEachRefusalTakesOneBack) {
    Tracker t;
    ASSERT_TRUE(t.subscribe(PKind::Quote, kSpy, 1));
    ASSERT_TRUE(t.subscribe(PKind::Quote, PContract::stock("SPY"), 2));
    ASSERT_EQ(t.set.contracts().size(), 1u);
    EXPECT_EQ(t.count_of(kSpy), 2u);
    EXPECT_EQ(t.set.pending_count(), 2u);
    EXPECT_EQ(t.sent.size(), 2u);

    t.set.settle(1, 1);
    EXPECT_EQ(t.count_of(kSpy), 1u);
    t.set.settle(99, 1);  // nobody asked: ignored
    EXPECT_EQ(t.count_of(kSpy), 1u);
    t.set.settle(2, 3);
    EXPECT_TRUE(t.set.contracts().empty());
    EXPECT_EQ(t.set.pending_count(), 0u);
}

TEST(KestaTracking, AcceptedAnswerOnlySettlesThePendingRequest) {
    Tracker t;
    ASSERT_TRUE(t.subscribe(PKind::Trade, kSpy, 7));
    t.set.settle(7, 0);
    EXPECT_EQ(t.set.pending_count(), 0u);
    EXPECT_EQ(t.count_of(kSpy, PKind::Trade), 1u);
}

TEST(KestaTracking, OneUnsubscribeEndsEverySubscribeOfTheTargetAndALateRefusalTouchesNothing) {
    Tracker t;
    ASSERT_TRUE(t.subscribe(PKind::Quote, kSpy, 1));
    ASSERT_TRUE(t.subscribe(PKind::Quote, kSpy, 2));
    ASSERT_TRUE(t.subscribe(PKind::Trade, kSpy, 3));
    ASSERT_TRUE(t.unsubscribe(PKind::Quote, kSpy));
    ASSERT_EQ(t.set.contracts().size(), 1u);
    EXPECT_EQ(t.set.contracts()[0].first, PKind::Trade);
    // A late refusal of a request of the entry that went touches nothing, even once the
    // target is subscribed again (a new entry).
    t.set.settle(1, 1);
    EXPECT_EQ(t.set.contracts().size(), 1u);
    ASSERT_TRUE(t.subscribe(PKind::Quote, kSpy, 4));
    t.set.settle(2, 1);
    EXPECT_EQ(t.count_of(kSpy), 1u);
    t.set.settle(4, 1);
    EXPECT_EQ(t.count_of(kSpy), 0u);
}

TEST(KestaTracking, ASubscribeThatCannotBeQueuedLeavesNoTrace) {
    Tracker t;
    t.queue_full = true;
    EXPECT_FALSE(t.subscribe(PKind::Quote, kSpy, 1));
    EXPECT_TRUE(t.set.contracts().empty());
    EXPECT_EQ(t.set.pending_count(), 0u);

    t.queue_full = false;
    ASSERT_TRUE(t.subscribe(PKind::Quote, kSpy, 2));
    const auto generation = t.set.entry(Tracker::per(PKind::Quote, kSpy))->generation;
    t.queue_full = true;
    EXPECT_FALSE(t.subscribe(PKind::Quote, kSpy, 3));
    EXPECT_EQ(t.count_of(kSpy), 1u);
    EXPECT_EQ(t.set.entry(Tracker::per(PKind::Quote, kSpy))->generation, generation);
    EXPECT_EQ(t.set.pending_count(), 1u);
    // A failed unsubscribe changes nothing either, nor does a batch whose send fails.
    EXPECT_FALSE(t.unsubscribe(PKind::Quote, kSpy));
    EXPECT_EQ(t.count_of(kSpy), 1u);
    const std::vector<std::pair<PendingTarget, std::int32_t>> batch{
        {Tracker::per(PKind::Quote, kSpy), 5}, {Tracker::per(PKind::Quote, PContract::stock("QQQ")), 6}};
    EXPECT_FALSE(t.set.subscribe_all(t.owner(), batch, io_command::WriteFrames{}, t.send()));
    EXPECT_EQ(t.quoted(), (std::vector<std::string>{"SPY"}));
    EXPECT_EQ(t.count_of(kSpy), 1u);
    EXPECT_EQ(t.set.pending_count(), 1u);
}

TEST(KestaTracking, SubscribingOneAtATimeWhileAnswersArriveMovesEachEntryAFewTimes) {
    // A loop of single subscribes, as a StreamingClient sends them and as a client's stream
    // view does (a list of one), with the server's answers 2046 requests behind.
    constexpr int kSubs = 1 << 16;
    constexpr int kInFlight = 2046;
    for (const bool as_list : {false, true}) {
        SCOPED_TRACE(as_list ? "lists of one" : "single subscribes");
        Tracker t;
        for (int i = 0; i < kSubs; ++i) {
            const auto target = Tracker::per(PKind::Quote, PContract::stock(std::to_string(i)));
            if (as_list) {
                const std::pair<PendingTarget, std::int32_t> one[] = {{target, i}};
                ASSERT_TRUE(t.set.subscribe_all(t.owner(), one, io_command::WriteFrames{}, t.send()));
            }
            else {
                ASSERT_TRUE(t.set.subscribe(t.owner(), target, i, io_command::WriteFrame{21, {}}, t.send()));
            }
            if (i >= kInFlight) t.set.settle(i - kInFlight, 0);
        }
        EXPECT_EQ(t.set.contracts().size(), static_cast<std::size_t>(kSubs));
        EXPECT_EQ(t.set.pending_count(), static_cast<std::size_t>(kInFlight));
        EXPECT_LE(t.set.moved(), 32u * kSubs);
    }
}

TEST(KestaTracking, PendingRequestsExpireAtThreeHundredSecondsAndTheirSubscriptionsStay) {
    Tracker t;
    ASSERT_TRUE(t.subscribe(PKind::Quote, kSpy, 1));
    const auto after_first = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(t.subscribe(PKind::Trade, kSpy, 2));
    t.set.expire_pending(after_first + std::chrono::seconds(300));
    EXPECT_FALSE(t.set.is_pending(1));
    EXPECT_TRUE(t.set.is_pending(2));
    EXPECT_EQ(t.set.contracts().size(), 2u);
}

namespace {

// Bytes the allocator has handed out and not yet taken back.
std::size_t heap_in_use() {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

}  // namespace

TEST(KestaTracking, RequestsNobodyAnswersAreBoundedByCountTheOldestDroppedFirst) {
    // A server that answers nothing, and a user who subscribes and unsubscribes 500 names in
    // turn: every subscribe stays pending, and only the bound keeps the set from holding
    // every request of the last 300 s.
    log::Capture capture;
    Tracker t;
    const SendCommand discard = [](IoCommand) -> Result<void> { return {}; };
    const auto stocks = [](const std::string& prefix, std::size_t n) {
        std::vector<PendingTarget> out;
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(Tracker::per(PKind::Quote, PContract::stock(prefix + std::to_string(i))));
        return out;
    };
    const std::vector<PendingTarget> names = stocks("S", 500);
    const PendingTarget held = Tracker::per(PKind::Quote, kSpy);  // subscribed once, never unsubscribed
    ASSERT_TRUE(t.set.subscribe(t.owner(), held, 0, io_command::WriteFrame{}, discard));
    std::int32_t id = 0;
    const auto churn = [&](std::size_t pairs) {
        for (std::size_t i = 0; i < pairs; ++i) {
            const PendingTarget& name = names[i % names.size()];
            ASSERT_TRUE(t.set.subscribe(t.owner(), name, ++id, io_command::WriteFrame{}, discard));
            ASSERT_TRUE(t.set.unsubscribe(t.owner(), name, io_command::WriteFrame{}, discard));
        }
    };
    // The warnings of drops (a refusal settled below warns of its own).
    const auto warnings = [&] {
        std::vector<log::Event> out;
        for (auto& e : capture.events()) {
            if (e.level == log::Level::Warn && e.target == kIoLoopLogTarget &&
                e.message.find("dropped unanswered") != std::string::npos)
                out.push_back(std::move(e));
        }
        return out;
    };
    // At each subscribe two are listed: the held one and the name just subscribed.
    constexpr std::size_t kBound = kPendingAllowance + 2;

    churn(kBound - 1);
    EXPECT_EQ(t.set.pending_count(), kBound);
    EXPECT_EQ(t.set.dropped_pending(), 0u);
    EXPECT_TRUE(warnings().empty());

    churn(1000);
    EXPECT_EQ(t.set.pending_count(), kBound);
    EXPECT_EQ(t.set.dropped_pending(), 1000u);
    // The oldest went first: the held subscription's request, then the churn's first 999.
    EXPECT_FALSE(t.set.is_pending(0));
    EXPECT_FALSE(t.set.is_pending(999));
    EXPECT_TRUE(t.set.is_pending(1000));
    EXPECT_TRUE(t.set.is_pending(id));
    const auto once = warnings();
    ASSERT_EQ(once.size(), 1u);
    EXPECT_NE(once[0].message.find("one for each listed subscription and " + std::to_string(kPendingAllowance) +
                                   " more"),
              std::string::npos)
        << once[0].message;
    EXPECT_EQ(once[0].field_text("req_id"), "0");  // the first one dropped

    // A late answer to a dropped request is one nobody waits for, as an expired one is: a
    // refusal takes nothing back from the entry it was sent for, and settles nothing else.
    t.set.settle(0, 1);
    EXPECT_EQ(t.count_of(kSpy), 1u);
    EXPECT_EQ(t.set.pending_count(), kBound);
    t.set.settle(id, 1);  // a pending one of an entry unsubscribed since: settled, nothing else
    EXPECT_EQ(t.set.pending_count(), kBound - 1);
    EXPECT_EQ(t.quoted(), (std::vector<std::string>{"SPY"}));

    // A list the server has yet to answer is pending whole, however long: each of its
    // subscriptions is listed before its request counts.
    const std::vector<PendingTarget> list = stocks("L", kPendingAllowance + 10);
    std::vector<std::pair<PendingTarget, std::int32_t>> requests;
    for (const auto& target : list) requests.emplace_back(target, ++id);
    ASSERT_TRUE(t.set.subscribe_all(t.owner(), requests, io_command::WriteFrames{}, discard));
    EXPECT_EQ(t.set.pending_count(), kBound - 1 + list.size());
    EXPECT_TRUE(t.set.is_pending(requests.front().second));
    EXPECT_EQ(t.set.dropped_pending(), 1000u);
    for (const auto& target : list)
        ASSERT_TRUE(t.set.unsubscribe(t.owner(), target, io_command::WriteFrame{}, discard));

    // Memory levels off: once four bounds' worth have been churned, eight more leave the heap
    // as it was (unbounded, every one of them would stay, about 150 bytes each).
    churn(4 * kBound);
    [[maybe_unused]] const std::size_t before = heap_in_use();
    churn(8 * kBound);
    [[maybe_unused]] const std::size_t after = heap_in_use();
    EXPECT_EQ(t.set.pending_count(), kBound);
    EXPECT_EQ(warnings().size(), 1u);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's quarantine keeps every freed block a while
    EXPECT_LT(after, before + (2u << 20)) << "heap in use grew from " << before << " to " << after;
#endif
}

TEST(KestaTracking, ResubscribingAfterAnUnsubscribeTakesANewerGeneration) {
    Tracker t;
    ASSERT_TRUE(t.subscribe(PKind::Quote, kSpy, 1));
    const auto first = t.set.entry(Tracker::per(PKind::Quote, kSpy))->generation;
    ASSERT_TRUE(t.unsubscribe(PKind::Quote, kSpy));
    ASSERT_TRUE(t.subscribe(PKind::Quote, kSpy, 2));
    EXPECT_GT(t.set.entry(Tracker::per(PKind::Quote, kSpy))->generation, first);
}

TEST(KestaTracking, FullStreamAndPerContractEntriesNeverMatch) {
    Tracker t;
    ASSERT_TRUE(t.subscribe_full(PKind::Trade, kvbe::SecType::Stock, 1));
    ASSERT_TRUE(t.subscribe(PKind::Trade, kSpy, 2));
    ASSERT_TRUE(t.subscribe_full(PKind::Trade, kvbe::SecType::Stock, 3));
    EXPECT_EQ(t.set.full().size(), 1u);
    EXPECT_EQ(t.set.entry(Tracker::full_of(PKind::Trade, kvbe::SecType::Stock))->count, 2u);
    EXPECT_EQ(t.set.contracts().size(), 1u);

    // Refusing the per-contract request leaves the full stream alone, and vice versa.
    t.set.settle(2, 1);
    EXPECT_TRUE(t.set.contracts().empty());
    EXPECT_EQ(t.set.entry(Tracker::full_of(PKind::Trade, kvbe::SecType::Stock))->count, 2u);
    t.set.settle(1, 2);
    t.set.settle(3, 2);
    EXPECT_TRUE(t.set.full().empty());
}

TEST(KestaTracking, OnlyTheOwnerChangesTheSetAndAStopForgetsIt) {
    Tracker t;
    ASSERT_TRUE(t.subscribe(PKind::Quote, kSpy, 1));
    int other = 0;
    // Released by its owner (a reconnect's teardown): kept, changed by nobody, until the
    // next session adopts it; its requests of the old connection are pending no more.
    t.set.release(t.owner());
    EXPECT_FALSE(t.subscribe(PKind::Quote, PContract::stock("QQQ"), 2));
    EXPECT_FALSE(t.set.next_connection(t.owner()));
    t.set.adopt(&other);
    EXPECT_EQ(t.quoted(), (std::vector<std::string>{"SPY"}));
    EXPECT_EQ(t.set.pending_count(), 0u);
    t.set.forget_if_owner(t.owner());  // not the owner: nothing
    EXPECT_EQ(t.quoted(), (std::vector<std::string>{"SPY"}));
    t.set.forget();
    EXPECT_TRUE(t.set.contracts().empty());
    EXPECT_FALSE(t.set.subscribe(&other, Tracker::per(PKind::Quote, kSpy), 3, io_command::WriteFrame{}, t.send()));
}

TEST(KestaTracking, ARestoreWalksTheSetAsItIsAtEachStep) {
    // The owner's session moves to a new connection and walks the set; between its steps
    // the user unsubscribes one it has not reached, subscribes a new one (sent by its own
    // call), and subscribes again one it already sent. Each is sent once on the new
    // connection, the one unsubscribed never, and every sent entry counts 1.
    Tracker t;
    for (const char* s : {"A", "B", "C", "D"}) ASSERT_TRUE(t.subscribe(PKind::Quote, PContract::stock(s), 0));
    ASSERT_TRUE(t.subscribe(PKind::Quote, PContract::stock("A"), 0));
    ASSERT_TRUE(t.subscribe_full(PKind::Trade, kvbe::SecType::Option, 0));
    ASSERT_TRUE(t.set.next_connection(t.owner()));
    std::vector<std::string> resent;
    SubscriptionSet::Cursor cursor;
    const auto step = [&] {
        return t.set.send_next(t.owner(), cursor, [&](const PendingTarget& target, std::int32_t) -> Result<Sent> {
            if (const auto* c = std::get_if<PendingTarget::PerContract>(&target.v))
                resent.emplace_back(c->contract.root());
            else
                resent.emplace_back("full");
            return Sent::Yes;
        });
    };
    ASSERT_EQ(step(), Step::Sent);  // A
    EXPECT_EQ(t.unsubscribe(PKind::Quote, PContract::stock("C")), std::optional(false));  // not yet sent again
    ASSERT_TRUE(t.subscribe(PKind::Quote, PContract::stock("E"), 0));
    ASSERT_TRUE(t.subscribe(PKind::Quote, PContract::stock("A"), 0));
    while (step() == Step::Sent) {
    }
    EXPECT_EQ(resent, (std::vector<std::string>{"A", "B", "D", "full"}));
    EXPECT_EQ(t.quoted(), (std::vector<std::string>{"A", "B", "D", "E"}));
    EXPECT_EQ(t.count_of(PContract::stock("A")), 2u);  // the restore's send, then the user's
    EXPECT_EQ(t.count_of(PContract::stock("B")), 1u);
    EXPECT_EQ(t.count_of(PContract::stock("E")), 1u);
    // What the user subscribes once the walk is at its end is the user's own send; the
    // walk reaches it and passes it over.
    ASSERT_TRUE(t.subscribe(PKind::Quote, PContract::stock("F"), 0));
    EXPECT_EQ(step(), Step::End);
    EXPECT_EQ(resent.size(), 4u);

    // A step that leaves its entry (the connection dropped meanwhile) marks nothing: the
    // next walk of the next connection sends it; a taken-over set ends the walk.
    ASSERT_TRUE(t.set.next_connection(t.owner()));
    SubscriptionSet::Cursor again;
    EXPECT_EQ(t.set.send_next(t.owner(), again, [](const PendingTarget&, std::int32_t) -> Result<Sent> { return Sent::Left; }),
              Step::Left);
    int other = 0;
    t.set.adopt(&other);
    EXPECT_EQ(t.set.send_next(t.owner(), again, [](const PendingTarget&, std::int32_t) -> Result<Sent> { return Sent::Yes; }),
              Step::NotOwner);
}

TEST(KestaTracking, AnEntryARestoreCouldNotSendLeavesTheListsAndOneItsStopLeftStays) {
    // A: sent; B: the queue refused it (a stalled server); C: the walk's stop came; then
    // the next walk sends C, and B is no longer there to send.
    Tracker t;
    for (const char* s : {"A", "B", "C"}) ASSERT_TRUE(t.subscribe(PKind::Quote, PContract::stock(s), 0));
    ASSERT_TRUE(t.subscribe_full(PKind::Trade, kvbe::SecType::Option, 0));
    ASSERT_TRUE(t.set.next_connection(t.owner()));
    SubscriptionSet::Cursor cursor;
    PendingTarget failed;
    const auto step = [&](std::optional<Sent> then) {
        return t.set.send_next(
            t.owner(), cursor,
            [&](const PendingTarget&, std::int32_t) -> Result<Sent> {
                if (then) return *then;
                return std::unexpected(Error::stream(StreamErrorKind::Disconnected, "command queue full"));
            },
            &failed);
    };
    EXPECT_EQ(step(Sent::Yes), Step::Sent);
    EXPECT_EQ(step(std::nullopt), Step::Failed);
    EXPECT_EQ(failed, Tracker::per(PKind::Quote, PContract::stock("B")));
    EXPECT_EQ(step(Sent::Stopped), Step::Stopped);
    EXPECT_EQ(t.quoted(), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(t.set.full().size(), 1u);
    // The next walk on the same connection: C and the full stream, once each.
    SubscriptionSet::Cursor next;
    std::vector<PendingTarget> resent;
    while (t.set.send_next(t.owner(), next, [&](const PendingTarget& target, std::int32_t) -> Result<Sent> {
        resent.push_back(target);
        return Sent::Yes;
    }) == Step::Sent) {
    }
    EXPECT_EQ(resent, (std::vector<PendingTarget>{Tracker::per(PKind::Quote, PContract::stock("C")),
                                                  Tracker::full_of(PKind::Trade, kvbe::SecType::Option)}));
}

namespace {

// One unsubscribe frame per target, each telling which it is by its payload.
io_command::WriteFrames frames_for(std::span<const PendingTarget> targets) {
    io_command::WriteFrames out;
    for (std::size_t i = 0; i < targets.size(); ++i)
        out.frames.push_back(io_command::WriteFrame{51, {static_cast<std::uint8_t>(i)}});
    return out;
}

// The payloads of a queued joined command: which targets' frames it kept.
std::vector<std::uint8_t> kept_frames(const IoCommand& command) {
    std::vector<std::uint8_t> out;
    for (const auto& f : std::get<io_command::WriteFrames>(command).frames) out.push_back(f.payload.at(0));
    return out;
}

}  // namespace

TEST(KestaTracking, UnsubscribingManyAsOneCommandTakesThemAllOrNone) {
    Tracker t;
    for (const char* s : {"A", "B", "C"}) ASSERT_TRUE(t.subscribe(PKind::Quote, PContract::stock(s), 0));
    const std::vector<PendingTarget> two{Tracker::per(PKind::Quote, PContract::stock("A")),
                                         Tracker::per(PKind::Quote, PContract::stock("C"))};
    t.queue_full = true;
    EXPECT_FALSE(t.set.unsubscribe_all(t.owner(), two, frames_for(two), t.send()));
    EXPECT_EQ(t.quoted(), (std::vector<std::string>{"A", "B", "C"}));
    t.queue_full = false;
    t.sent.clear();
    auto queued = t.set.unsubscribe_all(t.owner(), two, frames_for(two), t.send());
    ASSERT_TRUE(queued);
    EXPECT_EQ(*queued, 2u);
    ASSERT_EQ(t.sent.size(), 1u);
    EXPECT_EQ(kept_frames(t.sent[0]), (std::vector<std::uint8_t>{0, 1}));
    EXPECT_EQ(t.quoted(), (std::vector<std::string>{"B"}));
    int other = 0;
    EXPECT_FALSE(t.set.unsubscribe_all(&other, two, frames_for(two), t.send()));
}

TEST(KestaTracking, AnUnsubscribeDuringARestoreTellsTheConnectionOnlyOfWhatItWasSent) {
    // The walk of a new connection has sent A; B, C and D are still to come. An unsubscribe
    // of A is queued; one of C or of B takes it out of the walk with nothing queued (that
    // connection never had it), also alone in a command or with the queue full; one of a
    // target not listed goes out as asked; D unsubscribed and subscribed again is sent by
    // its own subscribe alone.
    Tracker t;
    for (const char* s : {"A", "B", "C", "D"}) ASSERT_TRUE(t.subscribe(PKind::Quote, PContract::stock(s), 0));
    ASSERT_TRUE(t.set.next_connection(t.owner()));
    std::vector<std::string> resent;
    SubscriptionSet::Cursor cursor;
    const auto step = [&] {
        return t.set.send_next(t.owner(), cursor, [&](const PendingTarget& target, std::int32_t) -> Result<Sent> {
            resent.emplace_back(std::get<PendingTarget::PerContract>(target.v).contract.root());
            return Sent::Yes;
        });
    };
    ASSERT_EQ(step(), Step::Sent);
    t.sent.clear();
    EXPECT_EQ(t.unsubscribe(PKind::Quote, PContract::stock("A")), std::optional(true));
    EXPECT_EQ(t.sent.size(), 1u);
    t.queue_full = true;
    EXPECT_EQ(t.unsubscribe(PKind::Quote, PContract::stock("C")), std::optional(false));
    t.queue_full = false;
    const std::vector<PendingTarget> many{Tracker::per(PKind::Quote, PContract::stock("B")),
                                          Tracker::per(PKind::Quote, PContract::stock("X"))};
    auto queued = t.set.unsubscribe_all(t.owner(), many, frames_for(many), t.send());
    ASSERT_TRUE(queued);
    EXPECT_EQ(*queued, 1u);
    ASSERT_EQ(t.sent.size(), 2u);
    EXPECT_EQ(kept_frames(t.sent[1]), (std::vector<std::uint8_t>{1}));  // X's alone
    const std::vector<PendingTarget> only_d{Tracker::per(PKind::Quote, PContract::stock("D"))};
    queued = t.set.unsubscribe_all(t.owner(), only_d, frames_for(only_d), t.send());
    ASSERT_TRUE(queued);
    EXPECT_EQ(*queued, 0u);
    EXPECT_EQ(t.sent.size(), 2u);
    EXPECT_TRUE(t.quoted().empty());
    ASSERT_TRUE(t.subscribe(PKind::Quote, PContract::stock("D"), 0));
    EXPECT_EQ(t.sent.size(), 3u);
    while (step() == Step::Sent) {
    }
    EXPECT_EQ(resent, (std::vector<std::string>{"A"}));
    EXPECT_EQ(t.quoted(), (std::vector<std::string>{"D"}));
    // D, sent on this connection by its own call, is unsubscribed as any other.
    EXPECT_EQ(t.unsubscribe(PKind::Quote, PContract::stock("D")), std::optional(true));
    EXPECT_EQ(t.sent.size(), 4u);
}
