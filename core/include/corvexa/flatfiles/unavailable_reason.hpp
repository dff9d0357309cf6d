#pragma once
#include <cstdint>
#include <string>
#include <variant>

namespace corvexa::flatfiles {

// Why the flat-file service refused or cut a request.
struct FlatFilesUnavailableReason {
    struct AuthRejected { std::uint16_t remove_reason; };  // server's RemoveReason code
    struct RequestRejected { std::string text; };
    struct Truncated { std::uint64_t bytes; };
    std::variant<AuthRejected, RequestRejected, Truncated> v;

    // "market-data auth rejected (RemoveReason ord={})", "FLAT_FILE request rejected: {}",
    // "stream truncated after {} bytes".
    std::string display() const;
};

}  // namespace corvexa::flatfiles
