#pragma once
// The contract of the streaming protocol: a root symbol and a security type, plus the
// expiration, right and strike of an option; its wire record and its display text.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvexa/error.hpp"
#include "corvexa/kvbe/enums.hpp"

namespace corvexa::kesta::protocol {

// Longest root a request may carry, in UTF-8 bytes.
inline constexpr std::size_t kMaxRootBytes = 16;

// Why a contract record could not be decoded.
struct ContractParseError {
    enum class Kind : std::uint8_t { TooShort, InvalidTotalSize, InvalidUtf8, UnknownSecType };
    Kind kind;
    std::uint8_t byte = 0;  // the total-size byte or the security-type byte, where it applies

    // "contract data too short", "invalid contract total_size: {}",
    // "contract root is not valid UTF-8", "unknown sec_type code: {}"
    std::string display() const;
    friend bool operator==(const ContractParseError&, const ContractParseError&) = default;
};

// A contract value. The root text is immutable and shared by every copy, so copying a
// contract between threads costs one atomic increment. Contracts made by the
// constructors or decoded from the wire carry all three option fields when sec_type is
// Option and none of them otherwise.
struct Contract {
    std::shared_ptr<const std::string> symbol;  // never null; UTF-8 exactly as given
    kvbe::SecType sec_type = kvbe::SecType::Unknown;
    std::optional<std::int32_t> expiration;          // YYYYMMDD
    std::optional<bool> is_call;                     // true call, false put
    std::optional<std::int32_t> strike_thousandths;  // 450.5 is 450500

    static Contract stock(std::string_view root);
    static Contract index(std::string_view root);
    // Checks the expiration ("2025-01-17" or "20250117"), then the right (a single side),
    // then the strike (a decimal, scaled by 1000 and rounded half away from zero, which
    // must be positive and fit 32 bits). Failures are Error::config_invalid naming
    // "contract.expiration", "right" or "contract.strike_thousandths". The root is not
    // checked here: its 16-byte limit applies when a request is built.
    static Result<Contract> option(std::string_view root, std::string_view expiration, std::string_view strike,
                                   std::string_view right);
    // A contract with no option fields (the decoder's placeholder uses SecType::Unknown).
    static Contract plain(std::string_view root, kvbe::SecType sec_type);

    std::string_view root() const noexcept { return symbol ? std::string_view(*symbol) : std::string_view(); }

    // Bytes of the wire record (R + 3, or R + 12 for an option). The caller has checked
    // that the root is at most 16 bytes; absent option fields are written as 0.
    std::vector<std::uint8_t> encode_unchecked() const;
    // Appends the record to `out`.
    void encode_into(std::vector<std::uint8_t>& out) const;
    std::size_t encoded_size() const noexcept;

    // Decodes the record at the start of `bytes`; returns the contract and the record's
    // total size. Bytes after the record are not looked at.
    static std::expected<std::pair<Contract, std::size_t>, ContractParseError> from_bytes(
        std::span<const std::uint8_t> bytes);

    // "SPY STOCK", "SPX INDEX", "SPY OPTION 20250117 C 450.5".
    std::string display() const;

    friend bool operator==(const Contract& a, const Contract& b) noexcept {
        return a.root() == b.root() && a.sec_type == b.sec_type && a.expiration == b.expiration &&
               a.is_call == b.is_call && a.strike_thousandths == b.strike_thousandths;
    }
};

}  // namespace corvexa::kesta::protocol
