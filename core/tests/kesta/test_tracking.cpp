// Subscription tracking: counts, pending requests, refusals, unsubscribe and expiry.
#include <gtest/gtest.h>

#include "corvexa/kesta/tracking.hpp"
#include "kesta/recording_publisher.hpp"

using namespace corvexa;
using namespace corvexa::kesta;
using PContract = protocol::Contract;
using PKind = protocol::SubscriptionKind;

namespace {

struct Tracker {
    PendingMap pending;
    ContractSubList contracts;
    FullSubList full;
    std::vector<IoCommand> sent;
    bool queue_full = false;

    SendCommand send() {
        return [this](IoCommand c) -> Result<void> {
            if (queue_full) return std::unexpected(Error::stream(StreamErrorKind::Disconnected, "command queue full"));
            sent.push_back(std::move(c));
            return {};
        };
    }
    Result<void> subscribe(PKind kind, const PContract& c, std::int32_t id) {
        return track_inflight_subscribe(pending, contracts, kind, c, id, PendingTarget{PendingTarget::PerContract{kind, c}},
                                        io_command::WriteFrame{21, {}}, send());
    }
    Result<void> subscribe_full(PKind kind, kvbe::SecType s, std::int32_t id) {
        return track_inflight_subscribe(pending, full, kind, s, id, PendingTarget{PendingTarget::FullType{kind, s}},
                                        io_command::WriteFrame{22, {}}, send());
    }
    Result<void> unsubscribe(PKind kind, const PContract& c) {
        return send_then_untrack_on_unsubscribe(pending, contracts, kind, c, PendingTarget{PendingTarget::PerContract{kind, c}},
                                                io_command::WriteFrame{51, {}}, send());
    }
    std::uint32_t count_of(const PContract& c) {
        for (const auto& e : contracts.entries)
            if (e.contract == c) return e.count;
        return 0;
    }
};

const PContract kSpy = PContract::stock("SPY");

}  // namespace

TEST(KestaTracking, RepeatedSubscribesCountAndEachRefusalTakesOneBack) {
    Tracker t;
    ASSERT_TRUE(t.subscribe(PKind::Quote, kSpy, 1));
    ASSERT_TRUE(t.subscribe(PKind::Quote, PContract::stock("SPY"), 2));
    ASSERT_EQ(t.contracts.entries.size(), 1u);
    EXPECT_EQ(t.count_of(kSpy), 2u);
    EXPECT_EQ(t.pending.entries.size(), 2u);
    EXPECT_EQ(t.sent.size(), 2u);

    apply_req_response(t.pending, t.contracts, t.full, 1, 1);
    EXPECT_EQ(t.count_of(kSpy), 1u);
    apply_req_response(t.pending, t.contracts, t.full, 99, 1);  // nobody asked: ignored
    EXPECT_EQ(t.count_of(kSpy), 1u);
    apply_req_response(t.pending, t.contracts, t.full, 2, 3);
    EXPECT_TRUE(t.contracts.entries.empty());
    EXPECT_TRUE(t.pending.entries.empty());
}

TEST(KestaTracking, AcceptedAnswerOnlySettlesThePendingRequest) {
    Tracker t;
    ASSERT_TRUE(t.subscribe(PKind::Trade, kSpy, 7));
    apply_req_response(t.pending, t.contracts, t.full, 7, 0);
    EXPECT_TRUE(t.pending.entries.empty());
    EXPECT_EQ(t.count_of(kSpy), 1u);
}

TEST(KestaTracking, OneUnsubscribeEndsEverySubscribeOfTheTarget) {
    Tracker t;
    ASSERT_TRUE(t.subscribe(PKind::Quote, kSpy, 1));
    ASSERT_TRUE(t.subscribe(PKind::Quote, kSpy, 2));
    ASSERT_TRUE(t.subscribe(PKind::Trade, kSpy, 3));
    ASSERT_TRUE(t.unsubscribe(PKind::Quote, kSpy));
    ASSERT_EQ(t.contracts.entries.size(), 1u);
    EXPECT_EQ(t.contracts.entries[0].kind, PKind::Trade);
    ASSERT_EQ(t.pending.entries.size(), 1u);
    EXPECT_TRUE(t.pending.entries.contains(3));
    // A late refusal of a request the unsubscribe already settled touches nothing.
    apply_req_response(t.pending, t.contracts, t.full, 1, 1);
    EXPECT_EQ(t.contracts.entries.size(), 1u);
}

TEST(KestaTracking, ASubscribeThatCannotBeQueuedLeavesNoTrace) {
    Tracker t;
    t.queue_full = true;
    EXPECT_FALSE(t.subscribe(PKind::Quote, kSpy, 1));
    EXPECT_TRUE(t.contracts.entries.empty());
    EXPECT_TRUE(t.pending.entries.empty());

    t.queue_full = false;
    ASSERT_TRUE(t.subscribe(PKind::Quote, kSpy, 2));
    const auto generation = t.contracts.entries[0].generation;
    t.queue_full = true;
    EXPECT_FALSE(t.subscribe(PKind::Quote, kSpy, 3));
    EXPECT_EQ(t.count_of(kSpy), 1u);
    EXPECT_EQ(t.contracts.entries[0].generation, generation);
    EXPECT_EQ(t.pending.entries.size(), 1u);
    // A failed unsubscribe changes nothing either.
    EXPECT_FALSE(t.unsubscribe(PKind::Quote, kSpy));
    EXPECT_EQ(t.count_of(kSpy), 1u);
}

TEST(KestaTracking, PendingRequestsExpireAtThreeHundredSecondsAndTheirSubscriptionsStay) {
    Tracker t;
    ASSERT_TRUE(t.subscribe(PKind::Quote, kSpy, 1));
    ASSERT_TRUE(t.subscribe(PKind::Trade, kSpy, 2));
    const auto now = std::chrono::steady_clock::now();
    t.pending.entries.at(1).sent_at = now - std::chrono::seconds(300);
    t.pending.entries.at(2).sent_at = now - std::chrono::seconds(299);
    evict_stale_pending(t.pending.entries, now);
    EXPECT_FALSE(t.pending.entries.contains(1));
    EXPECT_TRUE(t.pending.entries.contains(2));
    EXPECT_EQ(t.contracts.entries.size(), 2u);
}

TEST(KestaTracking, ResubscribingAfterAnUnsubscribeTakesANewerGeneration) {
    Tracker t;
    ASSERT_TRUE(t.subscribe(PKind::Quote, kSpy, 1));
    const auto first = t.contracts.entries[0].generation;
    ASSERT_TRUE(t.unsubscribe(PKind::Quote, kSpy));
    ASSERT_TRUE(t.subscribe(PKind::Quote, kSpy, 2));
    EXPECT_GT(t.contracts.entries[0].generation, first);
}

TEST(KestaTracking, FullStreamAndPerContractEntriesNeverMatch) {
    Tracker t;
    ASSERT_TRUE(t.subscribe_full(PKind::Trade, kvbe::SecType::Stock, 1));
    ASSERT_TRUE(t.subscribe(PKind::Trade, kSpy, 2));
    ASSERT_TRUE(t.subscribe_full(PKind::Trade, kvbe::SecType::Stock, 3));
    EXPECT_EQ(t.full.entries.size(), 1u);
    EXPECT_EQ(t.full.entries[0].count, 2u);
    EXPECT_EQ(t.contracts.entries.size(), 1u);

    // Refusing the per-contract request leaves the full stream alone, and vice versa.
    apply_req_response(t.pending, t.contracts, t.full, 2, 1);
    EXPECT_TRUE(t.contracts.entries.empty());
    EXPECT_EQ(t.full.entries[0].count, 2u);
    apply_req_response(t.pending, t.contracts, t.full, 1, 2);
    apply_req_response(t.pending, t.contracts, t.full, 3, 2);
    EXPECT_TRUE(t.full.entries.empty());
}

TEST(KestaTracking, ExhaustionSetsTheFlagAndCountsADropOnAFullRing) {
    auto published = std::make_shared<test::Published>();
    test::FakePublisher publisher(published);
    std::atomic<bool> exhausted{false};
    std::atomic<std::uint64_t> dropped{0};
    mark_and_publish_exhausted(exhausted, dropped, kvbe::RemoveReason::TimedOut, 4, publisher);
    EXPECT_TRUE(exhausted.load());
    ASSERT_EQ(published->events.size(), 1u);
    EXPECT_EQ(test::describe(published->events[0]), "ReconnectsExhausted TimedOut 4");

    published->room = 1;
    mark_and_publish_exhausted(exhausted, dropped, kvbe::RemoveReason::TimedOut, 5, publisher);
    EXPECT_EQ(dropped.load(), 1u);
}
