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
