// A chunk without rows says nothing about the roots, whatever the state.
#include <gtest/gtest.h>

#include "corvexa/orva/typed_band.hpp"

namespace corvexa::orva {
namespace {

using Text = std::optional<std::string_view>;

TEST(RootColumn, EmptyChunkLeavesEveryStateUnchanged) {
    const std::vector<Text> none;
    const std::vector<Text> a3 = {"A", "A", "A"};
    const std::vector<Text> mixed = {"A", std::nullopt, "B", "A"};

    RootColumn unset;
    unset.observe_chunk(0, none);
    EXPECT_TRUE(std::holds_alternative<RootColumn::Unset>(unset.state));

    RootColumn shared;
    shared.observe_chunk(0, a3);
    shared.observe_chunk(3, none);
    EXPECT_EQ(shared.state, (decltype(shared.state){RootColumn::Uniform{"A"}}));

    RootColumn per_row;
    per_row.observe_chunk(0, std::span<const Text>(mixed).first(3));
    per_row.observe_chunk(3, none);
    per_row.observe_chunk(3, mixed);
    const auto* rows = std::get_if<RootColumn::PerRow>(&per_row.state);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->symbols.size(), 7u);
}

}  // namespace
}  // namespace corvexa::orva
