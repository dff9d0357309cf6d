#pragma once
// The request-side messages every historical RPC shares: QueryInfo (with AuthToken), the
// ContractSpec that option queries embed, and the two-field request envelope.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "corvexa/orva/proto/wire.hpp"

namespace corvexa::orva::proto {

struct AuthToken {
    std::string session_uuid;  // 1
    std::size_t encoded_len() const noexcept;
    void encode_raw(wire::Buffer& out) const;
};

struct QueryInfo {
    std::optional<AuthToken> auth_token;                              // 1
    std::unordered_map<std::string, std::string> client_properties;  // 2
    std::string client_type;                                          // 3
    std::string client_extra;                                         // 4, always empty
    std::string client_version;                                       // 5
    std::size_t encoded_len() const noexcept;
    void encode_raw(wire::Buffer& out) const;
};

struct ContractSpec {
    std::string symbol;                 // 1
    std::string expiration;             // 2
    std::optional<std::string> strike;  // 3
    std::optional<std::string> right;   // 4
    std::size_t encoded_len() const noexcept;
    void encode_raw(wire::Buffer& out) const;
};

// The error of encoding an envelope into a buffer without room: bytes required and
// bytes remaining. The growable request body never produces it.
struct EncodeError {
    std::size_t required;
    std::size_t remaining;
};

// Every request message: field 1 the QueryInfo, field 2 the endpoint's query. Both are
// always set by the endpoint code; an absent one is simply not written.
template <class Query>
struct RequestEnvelope {
    std::optional<QueryInfo> query_info;  // 1
    std::optional<Query> params;          // 2

    std::size_t encoded_len() const noexcept { return wire::len_opt_msg(1, query_info) + wire::len_opt_msg(2, params); }
    void encode_raw(wire::Buffer& out) const {
        wire::put_opt_msg(out, 1, query_info);
        wire::put_opt_msg(out, 2, params);
    }
    // Appends the envelope; fails without writing when the buffer cannot take it.
    bool encode(wire::Buffer& out, EncodeError* err = nullptr) const {
        const std::size_t need = encoded_len();
        const std::size_t remaining = static_cast<std::size_t>(INT64_MAX) - out.size();
        if (need > remaining) {
            if (err) *err = {need, remaining};
            return false;
        }
        out.reserve(out.size() + need);
        encode_raw(out);
        return true;
    }
};

}  // namespace corvexa::orva::proto
