#pragma once
// The library's own copy of a failed call's gRPC status.
#include <cstdint>
#include <optional>
#include <string>

#include "corvexa/error.hpp"
#include "corvexa/util/duration.hpp"

namespace corvexa::grpc {

// Created once per failed call and never changed; ChannelError::Rpc owns it and the
// conversion into Error consumes it.
struct Status {
    std::uint32_t code = 0;  // the gRPC status code, normally 0 (OK) ..= 16 (UNAUTHENTICATED)
    std::string message;     // may be empty
    std::optional<Duration> retry_after;          // the server's retry hint
    std::optional<std::uint16_t> http_status_code;  // HTTP status that came with the failure

    // "grpc-status={code}: {message}", or "grpc-status={code}" when the message is empty.
    std::string display() const;
};

// Error::Grpc with the kind of `code` (Unknown outside 0..=16), the message, the retry
// hint and the HTTP status moved over. The display form is not used.
Error to_error(Status s);

}  // namespace corvexa::grpc
