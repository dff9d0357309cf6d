#include "corvexa/kesta/protocol/contract.hpp"

#include <cmath>

#include <fmt/format.h>

#include "corvexa/kvbe/right.hpp"
#include "corvexa/kvbe/time.hpp"
#include "corvexa/util/text.hpp"
#include "util/be.hpp"
#include "kesta/protocol/number_text.hpp"

namespace corvexa::kesta::protocol {
namespace {

constexpr std::size_t kPlainOverhead = 3;    // total size, root length, security type
constexpr std::size_t kOptionOverhead = 12;  // plus expiration, right, strike

std::string_view sec_type_caps(kvbe::SecType t) noexcept {
    switch (t) {
        case kvbe::SecType::Stock: return "STOCK";
        case kvbe::SecType::Option: return "OPTION";
        case kvbe::SecType::Index: return "INDEX";
        case kvbe::SecType::Rate: return "RATE";
        case kvbe::SecType::Unknown: break;
    }
    return "UNKNOWN";
}

Result<std::int32_t> parse_expiration(std::string_view text) {
    std::string digits;
    digits.reserve(text.size());
    for (char c : text)
        if (c != '-') digits.push_back(c);
    auto value = parse_i32_text(digits);
    if (!value)
        return fail(Error::config_invalid(
            "contract.expiration", fmt::format("invalid expiration date {}: {}", text::debug_quote(text), value.error())));
    if (!kvbe::time::is_valid_yyyymmdd(*value))
        return fail(Error::config_invalid(
            "contract.expiration",
            fmt::format("invalid expiration date {}: not a valid Gregorian date (YYYYMMDD with year 1900-2100, valid "
                        "month, day-of-month including 4/100/400 leap rule)",
                        text::debug_quote(text))));
    return *value;
}

Result<std::int32_t> parse_strike(std::string_view text) {
    constexpr std::string_view kField = "contract.strike_thousandths";
    auto value = parse_f64_text(text);
    if (!value)
        return fail(Error::config_invalid(
            kField, fmt::format("invalid strike price {}: {}", text::debug_quote(text), value.error())));
    const double scaled = std::round(*value * 1000.0);  // halves away from zero
    if (!std::isfinite(scaled) || scaled > 2147483647.0 || scaled < -2147483648.0)
        return fail(Error::config_invalid(
            kField, fmt::format("strike {} out of i32 range after *1000 scaling", text::format_f64(*value))));
    if (scaled <= 0.0)
        return fail(Error::config_invalid(kField, fmt::format("strike {} must be positive", text::format_f64(*value))));
    return static_cast<std::int32_t>(scaled);
}

}  // namespace

std::string ContractParseError::display() const {
    switch (kind) {
        case Kind::TooShort: return "contract data too short";
        case Kind::InvalidTotalSize: return fmt::format("invalid contract total_size: {}", byte);
        case Kind::InvalidUtf8: return "contract root is not valid UTF-8";
        case Kind::UnknownSecType: return fmt::format("unknown sec_type code: {}", byte);
    }
    return {};
}

Contract Contract::plain(std::string_view root, kvbe::SecType sec_type) {
    return Contract{std::make_shared<const std::string>(root), sec_type, std::nullopt, std::nullopt, std::nullopt};
}

Contract Contract::stock(std::string_view root) { return plain(root, kvbe::SecType::Stock); }
Contract Contract::index(std::string_view root) { return plain(root, kvbe::SecType::Index); }

Result<Contract> Contract::option(std::string_view root, std::string_view expiration, std::string_view strike,
                                  std::string_view right) {
    auto exp = parse_expiration(expiration);
    if (!exp) return fail(std::move(exp.error()));
    auto side = kvbe::parse_right_strict(right);
    if (!side) return fail(Error::config_invalid("right", side.error()));
    auto st = parse_strike(strike);
    if (!st) return fail(std::move(st.error()));
    return Contract{std::make_shared<const std::string>(root), kvbe::SecType::Option, *exp,
                    *side == kvbe::OptionRight::Call, *st};
}

std::size_t Contract::encoded_size() const noexcept {
    return root().size() + (sec_type == kvbe::SecType::Option ? kOptionOverhead : kPlainOverhead);
}

void Contract::encode_into(std::vector<std::uint8_t>& out) const {
    const std::string_view r = root();
    out.push_back(static_cast<std::uint8_t>(encoded_size()));
    out.push_back(static_cast<std::uint8_t>(r.size()));
    out.insert(out.end(), r.begin(), r.end());
    out.push_back(static_cast<std::uint8_t>(static_cast<std::int32_t>(sec_type)));
    if (sec_type != kvbe::SecType::Option) return;
    util::put_i32_be(out, expiration.value_or(0));
    out.push_back(is_call.value_or(false) ? 1 : 0);
    util::put_i32_be(out, strike_thousandths.value_or(0));
}

std::vector<std::uint8_t> Contract::encode_unchecked() const {
    std::vector<std::uint8_t> out;
    out.reserve(encoded_size());
    encode_into(out);
    return out;
}

std::expected<std::pair<Contract, std::size_t>, ContractParseError> Contract::from_bytes(
    std::span<const std::uint8_t> bytes) {
    using K = ContractParseError::Kind;
    if (bytes.empty() || bytes.size() < bytes[0]) return std::unexpected(ContractParseError{K::TooShort});
    const std::uint8_t total = bytes[0];
    if (total < kPlainOverhead || std::size_t{bytes[1]} + kPlainOverhead > total)
        return std::unexpected(ContractParseError{K::InvalidTotalSize, total});
    const std::size_t root_len = bytes[1];
    const std::string_view root(reinterpret_cast<const char*>(bytes.data() + 2), root_len);
    if (!text::is_valid_utf8(root)) return std::unexpected(ContractParseError{K::InvalidUtf8});
    const std::uint8_t sec = bytes[2 + root_len];
    if (sec > 3) return std::unexpected(ContractParseError{K::UnknownSecType, sec});

    const auto sec_type = static_cast<kvbe::SecType>(sec);
    if (sec_type != kvbe::SecType::Option) {
        if (total != root_len + kPlainOverhead) return std::unexpected(ContractParseError{K::InvalidTotalSize, total});
        return std::pair{plain(root, sec_type), std::size_t{total}};
    }
    if (total != root_len + kOptionOverhead) return std::unexpected(ContractParseError{K::InvalidTotalSize, total});
    const auto fields = bytes.subspan(3 + root_len);
    return std::pair{Contract{std::make_shared<const std::string>(root), sec_type, util::get_i32_be(fields),
                              fields[4] != 0, util::get_i32_be(fields.subspan(5))},
                     std::size_t{total}};
}

std::string Contract::display() const {
    if (sec_type != kvbe::SecType::Option) return fmt::format("{} {}", root(), sec_type_caps(sec_type));
    return fmt::format("{} OPTION {} {} {}", root(), expiration.value_or(0), is_call.value_or(false) ? 'C' : 'P',
                       text::format_f64(static_cast<double>(strike_thousandths.value_or(0)) / 1000.0));
}

}  // namespace corvexa::kesta::protocol
