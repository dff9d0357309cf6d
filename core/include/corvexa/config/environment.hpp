#pragma once
// The two deployment environments, chosen independently: one for the historical service
// (ORVA) and one for streaming (KESTA). Each decides the default hosts of its service.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvexa::config {

// (host, port) entries, tried in list order.
using HostList = std::vector<std::pair<std::string, std::uint16_t>>;

enum class MarketDataEnvironment : std::uint8_t { Prod, Stage };
enum class StreamingEnvironment : std::uint8_t { Prod, Stage, Dev };

// Text forms: "PROD", "STAGE", "DEV".
std::string_view text_form(MarketDataEnvironment e) noexcept;
std::string_view text_form(StreamingEnvironment e) noexcept;

// Leading and trailing Unicode white space is ignored and ASCII letters fold to capitals
// before the text is compared with the text forms; anything else is none.
std::optional<MarketDataEnvironment> parse_market_data_environment(std::string_view text);
std::optional<StreamingEnvironment> parse_streaming_environment(std::string_view text);

// The historical host of an environment.
std::string_view market_data_host(MarketDataEnvironment e) noexcept;
// A new list of the streaming entries of an environment: four production entries for
// Prod, one entry on the first production host for Stage (port 20100) and Dev (20200).
HostList streaming_hosts(StreamingEnvironment e);

}  // namespace corvexa::config
