#include "corvexa/config/market_data.hpp"

#include <array>

#include "config/enum_text.hpp"
#include "corvexa/util/text.hpp"

namespace corvexa::config {

namespace {

constexpr std::array<detail::EnumText<BulkFetchPolicy>, 2> kBulkFetchPolicies{{
    {BulkFetchPolicy::Auto, "auto"},
    {BulkFetchPolicy::Off, "off"},
}};

}  // namespace

std::string_view text_form(BulkFetchPolicy p) noexcept {
    return detail::text_of<BulkFetchPolicy>(kBulkFetchPolicies, p);
}

std::optional<BulkFetchPolicy> parse_bulk_fetch_policy(std::string_view text) {
    return detail::find_by_text<BulkFetchPolicy>(kBulkFetchPolicies, text::ascii_lower(text));
}

}  // namespace corvexa::config
