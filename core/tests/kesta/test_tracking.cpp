// The subscription set: the ordered keyed container under it, counts, pending requests,
// refusals, unsubscribe, expiry, ownership, and the restore walk that reads it live.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "corvexa/kesta/stream_error.hpp"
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
    std::size_t set_allowance;

    explicit Tracker(std::size_t allowance = kPendingAllowance) : set(allowance), set_allowance(allowance) {
        set.adopt(owner());
    }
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
    log::Capture capture;
    Tracker t;
    ASSERT_TRUE(t.subscribe(PKind::Quote, kSpy, 1));
    ASSERT_TRUE(t.subscribe(PKind::Quote, kSpy, 2));
    ASSERT_TRUE(t.subscribe(PKind::Trade, kSpy, 3));
    ASSERT_TRUE(t.unsubscribe(PKind::Quote, kSpy));
    ASSERT_EQ(t.set.contracts().size(), 1u);
    EXPECT_EQ(t.set.contracts()[0].first, PKind::Trade);
    // Its requests are no longer waited for; the other kind's is.
    EXPECT_FALSE(t.set.is_pending(1));
    EXPECT_FALSE(t.set.is_pending(2));
    EXPECT_TRUE(t.set.is_pending(3));
    // A late refusal of a request of the entry that went touches nothing and warns of
    // nothing, even once the target is subscribed again (a new entry).
    t.set.settle(1, 1);
    EXPECT_EQ(t.set.contracts().size(), 1u);
    ASSERT_TRUE(t.subscribe(PKind::Quote, kSpy, 4));
    t.set.settle(2, 1);
    EXPECT_EQ(t.count_of(kSpy), 1u);
    EXPECT_EQ(capture.count(log::Level::Warn, kIoLoopLogTarget), 0u);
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
    // What the next subscribe does first, at that time.
    t.set.expire_pending(after_first + std::chrono::seconds(300));
    EXPECT_FALSE(t.set.is_pending(1));
    EXPECT_TRUE(t.set.is_pending(2));
    EXPECT_EQ(t.set.contracts().size(), 2u);
    // Only a subscribe expires a request, never an answer: a refusal finds the one no
    // subscribe has expired yet, however late it comes, and takes its subscription out;
    // the expired one's refusal changes nothing.
    t.set.settle(2, 2);
    t.set.settle(1, 2);
    ASSERT_EQ(t.set.contracts().size(), 1u);
    EXPECT_EQ(t.set.contracts()[0].first, PKind::Quote);
}

namespace {

// Bytes the allocator has handed out and not yet taken back.
std::size_t heap_in_use() {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

}  // namespace

namespace {

const SendCommand kDiscard = [](IoCommand) -> Result<void> { return {}; };

PendingTarget quote_of(const std::string& name) { return Tracker::per(PKind::Quote, PContract::stock(name)); }

std::vector<std::string> numbered(const std::string& prefix, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

// A server that reads every request and answers none until told, then answers them all in
// the order it read them, refusing those it refuses: by name, or by how many requests of the
// name came before since its last unsubscribe (0 for the first). What it holds, by the
// count: a name one of whose requests since its last unsubscribe it accepted.
struct SilentServer {
    using Refuses = std::function<bool(const std::string& name, std::size_t nth)>;
    static Refuses names(std::set<std::string> refused) {
        return [refused = std::move(refused)](const std::string& name, std::size_t) { return refused.contains(name); };
    }
    static Refuses repeats() {
        return [](const std::string&, std::size_t nth) { return nth > 0; };
    }

    SilentServer(Tracker& tracker, Refuses refused) : t(tracker), refuses(std::move(refused)) {}

    Tracker& t;
    Refuses refuses;
    std::int32_t next_id = 0;
    std::vector<std::pair<std::int32_t, bool>> unanswered;  // (id, refused)
    std::map<std::string, std::size_t> asked_since;  // requests of each name since its unsubscribe
    std::set<std::string> held;
    std::size_t turned_away = 0;  // calls the set refused at the bound, which sent nothing

    void read_subscribe(const std::string& name, std::int32_t id) {
        const bool refused = refuses(name, asked_since[name]++);
        unanswered.emplace_back(id, refused);
        if (!refused) held.insert(name);
    }
    // Whether the set took the call; one it refused must be the bound's refusal.
    bool taken(const Result<void>& r) {
        if (r) return true;
        const auto* stream = std::get_if<Error::Stream>(&r.error().v);
        EXPECT_TRUE(stream != nullptr && stream->kind == StreamErrorKind::TooManyRequests) << r.error().display();
        ++turned_away;
        return false;
    }
    void subscribe(const std::string& name) {
        const std::int32_t id = ++next_id;
        if (taken(t.set.subscribe(t.owner(), quote_of(name), id, io_command::WriteFrame{}, kDiscard)))
            read_subscribe(name, id);
    }
    void subscribe_all(const std::vector<std::string>& names) {
        std::vector<std::pair<PendingTarget, std::int32_t>> requests;
        for (const auto& name : names) requests.emplace_back(quote_of(name), ++next_id);
        if (!taken(t.set.subscribe_all(t.owner(), requests, io_command::WriteFrames{}, kDiscard))) return;
        for (std::size_t i = 0; i < names.size(); ++i) read_subscribe(names[i], requests[i].second);
    }
    void unsubscribe(const std::string& name) {
        ++next_id;  // an unsubscribe takes an id too
        ASSERT_TRUE(t.set.unsubscribe(t.owner(), quote_of(name), io_command::WriteFrame{}, kDiscard));
        asked_since.erase(name);
        held.erase(name);
    }
    // Every answer, as a server sends them: in the order the requests were read.
    void answer_all() {
        for (const auto& [id, refused] : unanswered) t.set.settle(id, refused ? 2 : 0);
        unanswered.clear();
    }
    const std::set<std::string>& holds() const { return held; }
};

std::size_t rejection_warnings(const log::Capture& capture) {
    std::size_t n = 0;
    for (const auto& e : capture.events())
        if (e.level == log::Level::Warn && e.message.find("rejected") != std::string::npos) ++n;
    return n;
}

}  // namespace

TEST(KestaTracking, OnceEveryAnswerHasComeTheListIsWhatTheServerHolds) {
    // Whatever the user did before the server answered anything: past the bound no request
    // whose answer can change the list is dropped (a subscribe is refused instead), and an
    // unsubscribe takes its target's requests out, so no late refusal of one it ended warns
    // of anything.
    const std::vector<std::string> thousand = numbered("N", 1000);
    std::set<std::string> every_other;
    for (std::size_t i = 0; i < thousand.size(); i += 2) every_other.insert(thousand[i]);
    constexpr std::size_t kPastTheBound = kPendingAllowance + 5000;  // subscribes of the churn
    struct Case {
        const char* name;
        std::function<void(SilentServer&)> calls;
        SilentServer::Refuses refuses;
        bool reaches_the_bound;
        // Refusals warned of, where every refused name but the churn's was listed once:
        // the churn's late refusals find nothing (a subscription refused again and again
        // warns of the refusal that takes it off the list).
        std::optional<std::size_t> warnings;
    };
    const auto churn_pairs = [](SilentServer& s, std::size_t pairs) {
        for (std::size_t i = 0; i < pairs; ++i) {
            const std::string name = i % 2 ? "X" : "Y";
            s.subscribe(name);
            s.unsubscribe(name);
        }
    };
    const auto thousand_twice_then = [&](std::size_t repeats) {
        return [&, repeats](SilentServer& s) {
            s.subscribe_all(thousand);
            s.subscribe_all(thousand);
            for (std::size_t i = 0; i < repeats; ++i) s.subscribe(i % 2 ? "X" : "Y");
        };
    };
    const std::vector<std::string> list = numbered("L", 2 * kPendingAllowance);
    std::set<std::string> list_refused{"X"};
    for (std::size_t i = 0; i < list.size(); i += 20) list_refused.insert(list[i]);
    std::set<std::string> refused_and_x = every_other;
    refused_and_x.insert("X");
    const std::vector<Case> cases{
        {"a thousand once, then subscribes and unsubscribes of two other names",
         [&](SilentServer& s) {
             for (const auto& name : thousand) s.subscribe(name);
             churn_pairs(s, kPastTheBound);
         },
         SilentServer::names(refused_and_x), false, every_other.size()},
        {"a long list at once, then subscribes and unsubscribes of two other names",
         [&](SilentServer& s) {
             s.subscribe_all(list);
             churn_pairs(s, 50'000);
         },
         SilentServer::names(list_refused), false, list_refused.size() - 1},
        {"a thousand once, then the same two names subscribed again and again",
         [&](SilentServer& s) {
             for (const auto& name : thousand) s.subscribe(name);
             for (std::size_t i = 0; i < kPastTheBound; ++i) s.subscribe(i % 2 ? "X" : "Y");
         },
         SilentServer::names(refused_and_x), true, std::nullopt},
        {"a long list at once, then two of its names subscribed again and again",
         [&](SilentServer& s) {
             s.subscribe_all(list);
             for (std::size_t i = 0; i < kPastTheBound; ++i) s.subscribe(list[i % 2]);
         },
         SilentServer::names(list_refused), true, std::nullopt},
        // A server at its limit keeps the first and refuses the repeat.
        {"a thousand as a list twice, then two other names 150,000 times; every repeat refused",
         thousand_twice_then(150'000), SilentServer::repeats(), true, 0},
        {"the same with 66,000 subscribes of the two", thousand_twice_then(66'000), SilentServer::repeats(), true, 0},
        {"the same below the bound", thousand_twice_then(10'000), SilentServer::repeats(), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture capture;
        Tracker t;
        SilentServer server{t, c.refuses};
        c.calls(server);
        EXPECT_LE(t.set.superseded_count(), kPendingAllowance);
        EXPECT_LE(t.set.pending_count(), t.set.contracts().size() + kPendingAllowance);
        EXPECT_EQ(server.turned_away > 0, c.reaches_the_bound);
        // Nothing was answered, so nothing could be dropped.
        EXPECT_EQ(t.set.dropped_pending(), 0u);
        server.answer_all();
        const auto quoted = t.quoted();
        EXPECT_EQ(std::set<std::string>(quoted.begin(), quoted.end()), server.holds());
        EXPECT_EQ(quoted.size(), server.holds().size());
        EXPECT_EQ(t.set.pending_count(), 0u);
        if (c.warnings) {
            EXPECT_EQ(rejection_warnings(capture), *c.warnings);
        }
    }
}

TEST(KestaTracking, RandomCallsAndAnswersLeaveTheListWhatTheServerHolds) {
    // Subscribes (one at a time and as lists), unsubscribes and answers of part of what is
    // pending, mixed at random over a few names, some of them refused, with a small enough
    // pool that the bound is reached again and again.
    for (const unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        Tracker t;
        const std::vector<std::string> names = numbered("R", 40);
        std::set<std::string> refused;
        for (std::size_t i = 0; i < names.size(); i += 3) refused.insert(names[i]);
        SilentServer server{t, SilentServer::names(refused)};
        const auto any = [&] { return names[random() % names.size()]; };
        for (int op = 1; op <= 400'000; ++op) {
            const auto roll = random() % 8192;
            if (roll == 0)
                server.unsubscribe(any());
            else if (roll < 512)
                server.subscribe_all({any(), any(), any()});
            else
                server.subscribe(any());
            // The server answers what it has read so far, then reads on.
            if (op % 150'000 == 0) server.answer_all();
        }
        EXPECT_GT(t.set.dropped_pending(), 0u);
        server.answer_all();
        const auto quoted = t.quoted();
        EXPECT_EQ(std::set<std::string>(quoted.begin(), quoted.end()), server.holds());
    }
}

namespace {

// What the server holds by the count of subscribe requests, whatever it answers: a
// subscription stays while one of its requests on the connection since its last
// unsubscribe has not been refused. Each request's answer is drawn when it is sent: accepted
// or refused soon (at the next answers, in any order), accepted or refused late (only once
// the calls are over), or never.
class CountModel {
public:
    enum class Fate : std::uint8_t { Accept, Refuse, LateAccept, LateRefuse, Never };

    CountModel(Tracker& tracker, std::mt19937& random) : t_(tracker), random_(random) {}

    void subscribe(const std::vector<std::string>& names) {
        std::vector<std::pair<PendingTarget, std::int32_t>> requests;
        for (const auto& name : names) requests.emplace_back(quote_of(name), t_.set.take_request_id());
        const bool superseding = std::ranges::any_of(names, [&](const auto& n) { return live_.contains(n); }) ||
                                 std::set<std::string>(names.begin(), names.end()).size() < names.size();
        const Result<void> r =
            names.size() == 1
                ? t_.set.subscribe(t_.owner(), requests[0].first, requests[0].second, io_command::WriteFrame{}, kDiscard)
                : t_.set.subscribe_all(t_.owner(), requests, io_command::WriteFrames{}, kDiscard);
        if (!r) {
            // Refused only at the bound, and only for a call that repeats a subscription.
            const auto* stream = std::get_if<Error::Stream>(&r.error().v);
            ASSERT_TRUE(stream != nullptr && stream->kind == StreamErrorKind::TooManyRequests) << r.error().display();
            ASSERT_TRUE(superseding);
            ASSERT_GT(t_.set.superseded_count() + names.size(), t_.set_allowance);
            ++refused_calls;
            return;
        }
        for (std::size_t i = 0; i < names.size(); ++i) sent(names[i], requests[i].second);
    }
    void unsubscribe(const std::string& name) {
        ASSERT_TRUE(t_.set.unsubscribe(t_.owner(), quote_of(name), io_command::WriteFrame{}, kDiscard));
        live_.erase(name);
        ++generation_[name];
    }
    // Answers some of the soon answers, in random order.
    void answer_some() {
        for (std::size_t n = random_() % (soon_.size() + 1); n > 0; --n) {
            const std::size_t at = random_() % soon_.size();
            answer(soon_[at]);
            soon_[at] = soon_.back();
            soon_.pop_back();
        }
    }
    void answer_all_but_never() {
        for (auto* queue : {&soon_, &late_}) {
            std::ranges::shuffle(*queue, random_);
            for (const auto& r : *queue) answer(r);
            queue->clear();
        }
    }
    // The connection drops and the next one is sent what is listed, each once: every
    // request before is one nobody waits for.
    void reconnect() {
        ASSERT_TRUE(t_.set.next_connection(t_.owner()));
        for (auto& [name, g] : generation_) ++g;
        live_.clear();
        SubscriptionSet::Cursor cursor;
        std::vector<std::pair<std::string, std::int32_t>> resent;
        while (t_.set.send_next(t_.owner(), cursor, [&](const PendingTarget& target, std::int32_t id) -> Result<Sent> {
            resent.emplace_back(std::get<PendingTarget::PerContract>(target.v).contract.root(), id);
            return Sent::Yes;
        }) == Step::Sent) {
        }
        for (const auto& [name, id] : resent) sent(name, id);
    }
    std::set<std::string> listed() const {
        std::set<std::string> out;
        for (const auto& [name, n] : live_) out.insert(name);
        return out;
    }
    std::size_t refused_calls = 0;

private:
    struct Request {
        std::int32_t id;
        std::string name;
        std::uint64_t generation;
        bool refused;
    };
    void sent(const std::string& name, std::int32_t id) {
        ++live_[name];
        const auto fate = static_cast<Fate>(random_() % 5);
        const Request r{id, name, generation_[name], fate == Fate::Refuse || fate == Fate::LateRefuse};
        if (fate == Fate::Accept || fate == Fate::Refuse) soon_.push_back(r);
        else if (fate != Fate::Never) late_.push_back(r);
    }
    void answer(const Request& r) {
        t_.set.settle(r.id, r.refused ? 2 : 0);
        if (!r.refused || r.generation != generation_[r.name]) return;
        if (auto it = live_.find(r.name); it != live_.end() && --it->second == 0) live_.erase(it);
    }

    Tracker& t_;
    std::mt19937& random_;
    std::map<std::string, std::size_t> live_;  // requests not refused, of each listed name
    std::map<std::string, std::uint64_t> generation_;
    std::vector<Request> soon_, late_;
};

}  // namespace

TEST(KestaTracking, ThePastTheBoundListIsTheCountOfRequestsNotRefusedForAnyPatternOfAnswers) {
    // A bound of 16 superseded requests over 12 names: calls and answers at random, each
    // request answered soon, late or never, accepted or refused. After every step the set
    // lists what the count says the server holds (a dropped request's answer could not have
    // changed it), within the bound, and a refusal of a call came only at the bound.
    const std::vector<std::string> names = numbered("M", 12);
    for (const unsigned seed : {11u, 12u, 13u, 14u, 15u, 16u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        Tracker t{16};
        CountModel model{t, random};
        const auto any = [&] { return names[random() % names.size()]; };
        const auto same = [&](const char* when) {
            const auto quoted = t.quoted();
            ASSERT_EQ(std::set<std::string>(quoted.begin(), quoted.end()), model.listed()) << when;
            ASSERT_EQ(quoted.size(), model.listed().size()) << when;
            ASSERT_LE(t.set.superseded_count(), 16u) << when;
        };
        for (int op = 0; op < 60'000; ++op) {
            const auto roll = random() % 100;
            if (roll < 50)
                model.subscribe({any()});
            else if (roll < 62)
                model.subscribe({any(), any(), any()});
            else if (roll < 66)
                model.unsubscribe(any());
            else if (roll < 99)
                model.answer_some();
            else
                model.reconnect();
            same("during the calls");
        }
        model.answer_all_but_never();
        same("once every answer has come");
        // Both ends of the bound were met: calls refused, and requests no answer could
        // change dropped.
        EXPECT_GT(model.refused_calls, 0u);
        EXPECT_GT(t.set.dropped_pending(), 0u);
        model.reconnect();
        same("after a reconnect");
    }
}

TEST(KestaTracking, ARefusalAfterTheExpiryFindsNothingAndTheSubscriptionStays) {
    // The expiry takes a request as if accepted: it keeps its count, its subscription's
    // repeats may then be dropped past the bound, and the server's refusal that comes after
    // it changes nothing.
    Tracker t{1};
    ASSERT_TRUE(t.subscribe(PKind::Quote, kSpy, 1));
    ASSERT_TRUE(t.subscribe(PKind::Quote, kSpy, 2));
    ASSERT_FALSE(t.subscribe(PKind::Quote, kSpy, 3));  // a second superseded one: past the bound
    t.set.expire_pending(std::chrono::steady_clock::now() + kPendingExpiry);
    EXPECT_EQ(t.set.pending_count(), 0u);
    for (std::int32_t id = 4; id < 8; ++id) ASSERT_TRUE(t.subscribe(PKind::Quote, kSpy, id));
    EXPECT_EQ(t.set.dropped_pending(), 2u);
    EXPECT_EQ(t.count_of(kSpy), 6u);
    for (std::int32_t id = 1; id < 8; ++id) t.set.settle(id, 2);
    EXPECT_EQ(t.quoted(), (std::vector<std::string>{"SPY"}));
}

TEST(KestaTracking, RequestsNobodyAnswersAreRefusedPastTheAllowanceAndThoseNoAnswerCanChangeAreDropped) {
    // A server that answers nothing and a user who subscribes 500 names again and again:
    // past the allowance of superseded requests each repeat is refused, saying so, and
    // changes nothing; a new name, whose request is the newest of its subscription, is still
    // taken. Once the server accepts a name, its repeats are dropped unanswered, keeping
    // their count (the first drop warns once), and make room. Memory levels off either way.
    // Subscribes and unsubscribes in turn pile up nothing at all.
    log::Capture capture;
    Tracker t;
    // Requests sent straight to the set: a record of them would grow the heap.
    std::int32_t id = 0;
    const auto subscribe = [&](const std::string& name) {
        return t.set.subscribe(t.owner(), quote_of(name), ++id, io_command::WriteFrame{}, kDiscard);
    };
    const auto unsubscribe = [&](const std::string& name) {
        ASSERT_TRUE(t.set.unsubscribe(t.owner(), quote_of(name), io_command::WriteFrame{}, kDiscard));
    };
    const std::vector<std::string> names = numbered("S", 500);
    std::size_t refused = 0;
    const auto again = [&](std::size_t n, std::size_t from = 0) {
        for (std::size_t i = 0; i < n; ++i) {
            if (auto r = subscribe(names[(from + i) % names.size()]); !r) {
                ++refused;
                if (refused == 1) {
                    EXPECT_EQ(r.error().display(), pending_bound_reached(kPendingAllowance).display());
                }
            }
        }
    };
    const auto drop_warnings = [&] {
        std::vector<log::Event> out;
        for (auto& e : capture.events()) {
            if (e.level == log::Level::Warn && e.message.find("dropped unanswered") != std::string::npos)
                out.push_back(std::move(e));
        }
        return out;
    };
    ASSERT_TRUE(subscribe("SPY"));  // id 1, subscribed once: the newest of its subscription
    constexpr std::size_t kBound = 501 + kPendingAllowance;
    again(kBound - 1);
    EXPECT_EQ(t.set.pending_count(), kBound);
    EXPECT_EQ(refused, 0u);
    again(1000);
    EXPECT_EQ(refused, 1000u);
    EXPECT_EQ(t.set.pending_count(), kBound);
    EXPECT_EQ(t.set.dropped_pending(), 0u);
    const auto error = subscribe("S0").error();
    EXPECT_EQ(error.display(), "stream error (TooManyRequests): " +
                                   StreamError::from(pending_bound_reached(kPendingAllowance)).message);
    EXPECT_NE(error.display().find(std::to_string(kPendingAllowance) + " repeated subscribe requests"),
              std::string::npos);
    ASSERT_TRUE(subscribe("NEW"));
    // Each name counts its pending requests: none was dropped.
    std::size_t counted = 0;
    for (const auto& name : names) counted += t.count_of(PContract::stock(name));
    EXPECT_EQ(counted + 1, kBound);

    // The server accepts S0's newest: its other requests can be dropped now, and their room
    // is taken by the other names' repeats.
    const auto s0 = t.set.entry(quote_of("S0"));
    ASSERT_TRUE(s0);
    t.set.settle(s0->latest, 0);
    const std::size_t s0_count = t.count_of(PContract::stock("S0"));
    refused = 0;
    again(s0_count - 1, 1);
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(t.set.dropped_pending(), s0_count - 2);  // its newest left pending
    EXPECT_EQ(t.count_of(PContract::stock("S0")), s0_count);
    again(1, 1);
    EXPECT_EQ(refused, 1u);
    const auto once = drop_warnings();
    ASSERT_EQ(once.size(), 1u);
    EXPECT_NE(once[0].message.find("one for each listed subscription and " + std::to_string(kPendingAllowance) +
                                   " more"),
              std::string::npos)
        << once[0].message;

    // Memory levels off: refused repeats, and repeats of an accepted name dropped at once.
    const auto accepted_again = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(subscribe("S0"));
    };
    again(4 * kBound);
    accepted_again(4 * kBound);
    [[maybe_unused]] const std::size_t before = heap_in_use();
    again(8 * kBound);
    accepted_again(8 * kBound);
    [[maybe_unused]] const std::size_t after = heap_in_use();
    EXPECT_LE(t.set.superseded_count(), kPendingAllowance);
    EXPECT_EQ(drop_warnings().size(), 1u);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's quarantine keeps every freed block a while
    EXPECT_LT(after, before + (2u << 20)) << "heap in use grew from " << before << " to " << after;
#endif

    // Subscribes and unsubscribes in turn end every request they make.
    for (const auto& name : names) unsubscribe(name);
    unsubscribe("NEW");
    for (std::size_t i = 0; i < 4 * names.size(); ++i) {
        ASSERT_TRUE(subscribe(names[i % names.size()]));
        unsubscribe(names[i % names.size()]);
    }
    EXPECT_EQ(t.set.pending_count(), 1u);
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
