#include "corvexa/config/environment.hpp"

#include <array>

#include "config/enum_text.hpp"
#include "corvexa/config/builtin.hpp"
#include "corvexa/util/text.hpp"

namespace corvexa::config {

namespace {

using detail::EnumText;

constexpr std::array<EnumText<MarketDataEnvironment>, 2> kMarketDataEnvironments{{
    {MarketDataEnvironment::Prod, "PROD"},
    {MarketDataEnvironment::Stage, "STAGE"},
}};
constexpr std::array<EnumText<StreamingEnvironment>, 3> kStreamingEnvironments{{
    {StreamingEnvironment::Prod, "PROD"},
    {StreamingEnvironment::Stage, "STAGE"},
    {StreamingEnvironment::Dev, "DEV"},
}};

template <class E, std::size_t N>
std::optional<E> parse_environment(const std::array<EnumText<E>, N>& table, std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return detail::find_by_text<E>(table, text::ascii_upper(trimmed));
}

}  // namespace

std::string_view text_form(MarketDataEnvironment e) noexcept {
    return detail::text_of<MarketDataEnvironment>(kMarketDataEnvironments, e);
}
std::string_view text_form(StreamingEnvironment e) noexcept {
    return detail::text_of<StreamingEnvironment>(kStreamingEnvironments, e);
}

std::optional<MarketDataEnvironment> parse_market_data_environment(std::string_view text) {
    return parse_environment(kMarketDataEnvironments, text);
}
std::optional<StreamingEnvironment> parse_streaming_environment(std::string_view text) {
    return parse_environment(kStreamingEnvironments, text);
}

std::string_view market_data_host(MarketDataEnvironment e) noexcept {
    return e == MarketDataEnvironment::Stage ? builtin::kMarketDataHostStage : builtin::kMarketDataHostProd;
}

HostList streaming_hosts(StreamingEnvironment e) {
    using namespace builtin;
    const std::string primary(kStreamingHostPrimary);
    switch (e) {
        case StreamingEnvironment::Stage: return {{primary, kStreamingPortStage}};
        case StreamingEnvironment::Dev: return {{primary, kStreamingPortDev}};
        case StreamingEnvironment::Prod: break;
    }
    const std::string secondary(kStreamingHostSecondary);
    return {{primary, kStreamingPort}, {primary, kStreamingPortAlt},
            {secondary, kStreamingPort}, {secondary, kStreamingPortAlt}};
}

}  // namespace corvexa::config
