#pragma once
// The library's built-in endpoints and identifiers: the only place that names them.
// Everything else reads them through the configuration's defaults.
#include <cstdint>
#include <string_view>

namespace corvexa::config::builtin {

inline constexpr std::string_view kMarketDataHostProd = "orva.velquor.net";
inline constexpr std::string_view kMarketDataHostStage = "orva-stage.velquor.net";
inline constexpr std::uint16_t kMarketDataPort = 443;

inline constexpr std::string_view kStreamingHostPrimary = "kesta-1.velquor.net";
inline constexpr std::string_view kStreamingHostSecondary = "kesta-2.velquor.net";
inline constexpr std::uint16_t kStreamingPort = 20000;
inline constexpr std::uint16_t kStreamingPortAlt = 20001;
inline constexpr std::uint16_t kStreamingPortStage = 20100;
inline constexpr std::uint16_t kStreamingPortDev = 20200;
inline constexpr std::uint16_t kFlatFilesPort = 12000;
inline constexpr std::uint16_t kFlatFilesPortAlt = 12001;

// Hex SHA-256 of the streaming servers' SubjectPublicKeyInfo; one pin serves every host.
inline constexpr std::string_view kStreamingPinSha256 =
    "3f9a1c7e52b8d40e6a9f17c3b25e8d4a0c6f93e1b7d25a48e0f6c19b3a7d52e4";

inline constexpr std::string_view kAuvrelUrl = "https://auvrel.velquor.net/identity/terminal/auth_user";
inline constexpr std::string_view kClientType = "cx-corvexa";
inline constexpr std::string_view kTerminalKey = "7b3e9d02-6a1c-4f8b-b2d7-53c0e8a91f46";

}  // namespace corvexa::config::builtin
