#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace corvexa::flatfiles {

// Why the flat-file service refused or cut a request.
struct FlatFilesUnavailableReason {
    struct AuthRejected { std::uint16_t remove_reason; };  // server's RemoveReason code
    struct RequestRejected { std::string text; };
    struct Truncated { std::uint64_t bytes; };
    std::variant<AuthRejected, RequestRejected, Truncated> v;
    std::string host{};  // "host:port" of the host whose attempt it ended, when one did

    // "market-data auth rejected (RemoveReason ord={})", "FLAT_FILE request rejected: {}",
    // "stream truncated after {} bytes"; then host_note(host) when a host is known.
    std::string display() const;
};

// How the failure of an attempt on one flat-file host names it, after the failure's own
// text: " (flat-file host 127.0.0.1:5000)" for the address "127.0.0.1:5000".
std::string host_note(std::string_view address);

}  // namespace corvexa::flatfiles
