#include "corvexa/tls/pinning.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvexa/util/text.hpp"

namespace corvexa::tls {
namespace {

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Looks at every byte whatever the first difference, so the time taken does not tell
// how much of a presented key matched.
bool equal_constant_time(const Sha256Pin& a, const Sha256Pin& b) noexcept {
    volatile std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

}  // namespace

std::optional<Sha256Pin> parse_pin_hex(std::string_view hex) noexcept {
    Sha256Pin pin{};
    if (hex.size() != pin.size() * 2) return std::nullopt;
    for (std::size_t i = 0; i < pin.size(); ++i) {
        const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        pin[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return pin;
}

std::optional<Sha256Pin> spki_sha256_of_der(std::span<const std::uint8_t> cert_der) {
    const unsigned char* p = cert_der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
    if (cert == nullptr) return std::nullopt;
    unsigned char* spki = nullptr;
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
    X509_free(cert);
    if (len <= 0) return std::nullopt;
    Sha256Pin digest{};
    unsigned int out_len = 0;
    const bool ok = EVP_Digest(spki, static_cast<std::size_t>(len), digest.data(), &out_len, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(spki);
    if (!ok || out_len != digest.size()) return std::nullopt;
    return digest;
}

std::shared_ptr<const PinnedVerifier> PinnedVerifier::create(std::vector<std::string> hosts, Sha256Pin pin) {
    return std::shared_ptr<const PinnedVerifier>(new PinnedVerifier(std::move(hosts), pin));
}

std::expected<void, PinnedVerifier::Failure> PinnedVerifier::verify_server_cert(
    std::span<const std::uint8_t> leaf_der, std::string_view server_name) const {
    if (std::ranges::find(hosts_, server_name) == hosts_.end())
        return std::unexpected(Failure{Refusal::NotValidForName,
                                       fmt::format("invalid peer certificate: certificate not valid for name {}",
                                                   text::debug_quote(server_name))});
    const auto presented = spki_sha256_of_der(leaf_der);
    if (!presented)
        return std::unexpected(Failure{Refusal::BadEncoding, "invalid peer certificate: BadEncoding"});
    if (!equal_constant_time(*presented, pin_))
        return std::unexpected(Failure{
            Refusal::PinMismatch,
            fmt::format("SPKI pin mismatch: presented leaf SubjectPublicKeyInfo did not match the expected Velquor "
                        "pin for host {}",
                        text::debug_quote(server_name))});
    return {};
}

std::string PinnedVerifier::debug() const {
    std::vector<std::string> quoted;
    quoted.reserve(hosts_.size());
    for (const auto& h : hosts_) quoted.push_back(text::debug_quote(h));
    return fmt::format("PinnedVerifier {{ supported_algs: [ECDSA, Ed25519, RSA-PSS, RSA-PKCS1], hosts: [{}] }}",
                       fmt::join(quoted, ", "));
}

}  // namespace corvexa::tls
