#include <gtest/gtest.h>

#include "corvexa/kesta/events.hpp"

using namespace corvexa;
using namespace corvexa::kesta;

TEST(Events, DataCopiesShareTheContract) {
    auto contract = std::make_shared<const protocol::Contract>(protocol::Contract::stock("SPY"));
    const StreamData quote = data::Quote{.contract = contract, .bid = 1.5, .received_at_ns = 9};
    const StreamData copy = quote.clone();
    EXPECT_EQ(copy.contract().get(), contract.get());
    EXPECT_EQ(contract.use_count(), 3);
    EXPECT_EQ(copy.received_at_ns(), 9u);
    EXPECT_EQ(std::get<data::Quote>(copy.v).bid, 1.5);
}

TEST(Events, InternalFormDeliversOnlyEvents) {
    KestaEventInternal slot;
    EXPECT_TRUE(std::holds_alternative<KestaEventInternal::Empty>(slot.v));
    EXPECT_FALSE(slot.is_event());
    EXPECT_FALSE(std::move(slot).take_event());
    EXPECT_FALSE(KestaEventInternal(KestaEventInternal::DecodeFailed{}).to_event());

    KestaEventInternal ping = StreamControl(control::Ping{{0}});
    ASSERT_TRUE(ping.is_event());
    auto event = std::move(ping).take_event();
    ASSERT_TRUE(event && event->control());
    EXPECT_EQ(std::get<control::Ping>(event->control()->v).payload, std::vector<std::uint8_t>{0});

    // Overwriting a slot releases the contract reference it held.
    auto contract = std::make_shared<const protocol::Contract>(protocol::Contract::stock("SPY"));
    KestaEventInternal trade = StreamData(data::Trade{.contract = contract});
    EXPECT_EQ(contract.use_count(), 2);
    trade = KestaEventInternal{};
    EXPECT_EQ(contract.use_count(), 1);
}

namespace {

// The class the ring reads for `E`: the variant's entry at E's own position.
template <class E, std::size_t I = 0>
constexpr RingClass ring_class_read_for() {
    using Alternative = std::variant_alternative_t<I, StreamControl::Variant>;
    if constexpr (std::is_same_v<Alternative, E>) return corvexa::kesta::detail::RingClasses<StreamControl::Variant>::of[I];
    else return ring_class_read_for<E, I + 1>();
}

// Each event's class by its name: reordering the variant, or adding an event, cannot give
// one another's class (an event without its own `kRing` does not compile).
static_assert(ring_class_read_for<control::LoginSuccess>() == RingClass::Session);
static_assert(ring_class_read_for<control::Disconnected>() == RingClass::Session);
static_assert(ring_class_read_for<control::Reconnecting>() == RingClass::Session);
static_assert(ring_class_read_for<control::Reconnected>() == RingClass::Session);
static_assert(ring_class_read_for<control::ReconnectsExhausted>() == RingClass::Session);
static_assert(ring_class_read_for<control::Connected>() == RingClass::Server);
static_assert(ring_class_read_for<control::ReconnectedServer>() == RingClass::Server);
static_assert(ring_class_read_for<control::MarketOpen>() == RingClass::Server);
static_assert(ring_class_read_for<control::MarketClose>() == RingClass::Server);
static_assert(ring_class_read_for<control::ServerError>() == RingClass::Server);
static_assert(ring_class_read_for<control::Restart>() == RingClass::Server);
static_assert(ring_class_read_for<control::ContractAssigned>() == RingClass::Droppable);
static_assert(ring_class_read_for<control::ReqResponse>() == RingClass::Droppable);
static_assert(ring_class_read_for<control::ParseError>() == RingClass::Droppable);
static_assert(ring_class_read_for<control::UnknownFrame>() == RingClass::Droppable);
static_assert(ring_class_read_for<control::Ping>() == RingClass::Droppable);

}  // namespace

TEST(Events, AnEventsRingClassIsItsTypesOwnAndDataAndMarkersAreDroppable) {
    EXPECT_EQ(KestaEventInternal(StreamControl(control::Disconnected{})).ring_class(), RingClass::Session);
    EXPECT_EQ(KestaEventInternal(StreamControl(control::ServerError{"x"})).ring_class(), RingClass::Server);
    EXPECT_EQ(KestaEventInternal(StreamControl(control::Ping{})).ring_class(), RingClass::Droppable);
    EXPECT_EQ(KestaEventInternal(StreamData(data::Quote{})).ring_class(), RingClass::Droppable);
    EXPECT_EQ(KestaEventInternal(KestaEventInternal::DecodeFailed{}).ring_class(), RingClass::Droppable);
    EXPECT_EQ(KestaEventInternal{}.ring_class(), RingClass::Droppable);
}
