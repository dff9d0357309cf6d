#pragma once
// The library's own copy of a failed call's gRPC status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvexa/error.hpp"
#include "corvexa/util/duration.hpp"

namespace corvexa::grpc {

struct LayerStatus;

// Created once per failed call and never changed; ChannelError::Rpc owns it and the
// conversion into Error consumes it.
struct Status {
    std::uint32_t code = 0;  // the gRPC status code, normally 0 (OK) ..= 16 (UNAUTHENTICATED)
    std::string message;     // may be empty
    std::optional<Duration> retry_after;          // the server's retry hint
    std::optional<std::uint16_t> http_status_code;  // HTTP status that came with the failure

    // "grpc-status={code}: {message}", or "grpc-status={code}" when the message is empty.
    std::string display() const;

    // Code and message copied; the retry hint read from the RetryInfo detail of the
    // status details, the HTTP status from the "http_status_code" entry. Malformed input
    // leaves only the affected optional field absent; this never fails.
    static Status from_grpc_status(const LayerStatus& s);
};

// The retry delay of the first detail whose type URL ends in "google.rpc.RetryInfo", from
// the bytes of a google.rpc.Status; none when absent, invalid or undecodable.
std::optional<Duration> decode_retry_hint(std::string_view details);
// Visible ASCII (and tab) only, trimmed, then "+"? digits up to 65535.
std::optional<std::uint16_t> parse_http_status_code(std::string_view value);

// Error::Grpc with the kind of `code` (Unknown outside 0..=16), the message, the retry
// hint and the HTTP status moved over. The display form is not used.
Error to_error(Status s);

}  // namespace corvexa::grpc
