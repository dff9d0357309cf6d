#pragma once
// Certificate pinning for the streaming and flat-file servers. Instead of a chain of
// trust, a server is accepted when the TLS server name is one of a fixed list of host
// names and the SHA-256 of its leaf certificate's SubjectPublicKeyInfo equals the pin.
// Handshake signatures are still checked by the TLS library against the leaf's key, so
// a server must hold the pinned private key. Validity dates, intermediates and
// revocation are not looked at.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvexa::tls {

using Sha256Pin = std::array<std::uint8_t, 32>;

// 64 hexadecimal digits (either case), nothing else.
std::optional<Sha256Pin> parse_pin_hex(std::string_view hex) noexcept;
// SHA-256 of the SubjectPublicKeyInfo of a DER certificate; none when it does not parse.
std::optional<Sha256Pin> spki_sha256_of_der(std::span<const std::uint8_t> cert_der);

// Immutable; shared by every connection attempt that uses it and callable from any thread.
class PinnedVerifier {
public:
    // `hosts`: the accepted server names, compared byte for byte (an empty list refuses
    // every server).
    static std::shared_ptr<const PinnedVerifier> create(std::vector<std::string> hosts, Sha256Pin pin);

    enum class Refusal : std::uint8_t { NotValidForName, BadEncoding, PinMismatch };
    struct Failure {
        Refusal refusal;
        std::string text;  // the TLS error text
    };

    // The server name (a DNS name as written, or an IP address's text), then the leaf.
    std::expected<void, Failure> verify_server_cert(std::span<const std::uint8_t> leaf_der,
                                                    std::string_view server_name) const;

    const std::vector<std::string>& hosts() const noexcept { return hosts_; }
    // Names the signature algorithms the TLS library verifies with and the host list;
    // the pin itself is not shown.
    std::string debug() const;

private:
    PinnedVerifier(std::vector<std::string> hosts, Sha256Pin pin) : hosts_(std::move(hosts)), pin_(pin) {}
    std::vector<std::string> hosts_;
    Sha256Pin pin_;
};

}  // namespace corvexa::tls
