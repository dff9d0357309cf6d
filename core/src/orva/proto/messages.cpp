#include "corvexa/orva/proto/messages.hpp"

namespace corvexa::orva::proto {

namespace {

using MapEntry = std::unordered_map<std::string, std::string>::value_type;

// A map entry is its own nested message: key as field 1, value as field 2, each
// omitted when empty.
std::size_t entry_len(const MapEntry& e) noexcept { return wire::len_str(1, e.first) + wire::len_str(2, e.second); }

}  // namespace

std::size_t AuthToken::encoded_len() const noexcept { return wire::len_str(1, session_uuid); }

void AuthToken::encode_raw(wire::Buffer& out) const { wire::put_str(out, 1, session_uuid); }

std::size_t QueryInfo::encoded_len() const noexcept {
    std::size_t n = wire::len_opt_msg(1, auth_token);
    for (const auto& e : client_properties) n += wire::delimited_size(2, entry_len(e));
    return n + wire::len_str(3, client_type) + wire::len_str(4, client_extra) + wire::len_str(5, client_version);
}

void QueryInfo::encode_raw(wire::Buffer& out) const {
    wire::put_opt_msg(out, 1, auth_token);
    for (const auto& e : client_properties) {
        wire::put_key(out, 2, wire::WireType::LengthDelimited);
        wire::put_varint(out, entry_len(e));
        wire::put_str(out, 1, e.first);
        wire::put_str(out, 2, e.second);
    }
    wire::put_str(out, 3, client_type);
    wire::put_str(out, 4, client_extra);
    wire::put_str(out, 5, client_version);
}

std::size_t ContractSpec::encoded_len() const noexcept {
    return wire::len_str(1, symbol) + wire::len_str(2, expiration) + wire::len_opt_str(3, strike) +
           wire::len_opt_str(4, right);
}

void ContractSpec::encode_raw(wire::Buffer& out) const {
    wire::put_str(out, 1, symbol);
    wire::put_str(out, 2, expiration);
    wire::put_opt_str(out, 3, strike);
    wire::put_opt_str(out, 4, right);
}

}  // namespace corvexa::orva::proto
