// The unified client's connect: the historical side logs in; nothing streams yet.
#include <gtest/gtest.h>

#include "corvexa/client/client.hpp"
#include "orva/client_fixture.hpp"

namespace corvexa::orva::testing {

class UnifiedClientConnect : public ClientTest {};

TEST_F(UnifiedClientConnect, ConnectsTheHistoricalSideAndOpensNoStream) {
    auto r = run(client::Client::connect(rt_->executor(), auth::Credentials("a@b.c", "pw"), config(), options()));
    ASSERT_TRUE(r) << r.error().display();
    const auto& c = **r;
    ASSERT_NE(c.historical(), nullptr);
    EXPECT_EQ(c.streaming_state()->load_slot()->state, client::StreamingSlot::State::NotStarted);
    const auto& tiers = c.historical()->tier_codes();
    EXPECT_EQ(c.subscription_info(),
              (std::array<std::string, 4>{std::string(client::tier_label(tiers.stock)),
                                          std::string(client::tier_label(tiers.options)),
                                          std::string(client::tier_label(tiers.indices)),
                                          std::string(client::tier_label(tiers.interest_rate))}));
}

}  // namespace corvexa::orva::testing
