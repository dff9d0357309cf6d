#pragma once
// Reading a call's head and trailers into gRPC statuses; shared by the call and its stream.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "grpc/connection.hpp"

namespace corvexa::grpc::detail {

// The status a response head or trailer block carries: grpc-status (absent: mapped from
// a non-200 HTTP status, else Unknown), percent-decoded grpc-message, base64-decoded
// grpc-status-details-bin, and the whole block as metadata.
LayerStatus status_from_block(const Headers& block, std::uint32_t http_status);

// The gRPC code a non-200 HTTP status without grpc-status maps to.
std::uint32_t code_for_http_status(std::uint32_t http_status) noexcept;

// Valid UTF-8 whatever the peer sent: an invalid byte becomes U+FFFD.
std::string percent_decode(std::string_view s);
// Standard or URL-safe alphabet, padding optional; none on a bad character.
std::optional<std::string> base64_decode(std::string_view s);

// "grpc-timeout" value: at most eight digits and the finest unit that fits.
std::string grpc_timeout_value(Duration d);

// now + d on the steady clock, saturating instead of wrapping.
std::chrono::steady_clock::time_point expiry_after(Duration d) noexcept;

}  // namespace corvexa::grpc::detail
