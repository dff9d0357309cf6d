#pragma once
// Throw-away keys and self-signed certificates for TLS tests: a fresh P-256 key, a
// certificate with chosen validity and common name, its DER, its pin, and PEM of it and of
// an empty revocation list it issued.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvexa/tls/pinning.hpp"

namespace corvexa::test_support {

struct TestKey {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    TestKey() = default;
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;
    ~TestKey() { EVP_PKEY_free(key); }
};

struct TestCert {
    X509* cert = nullptr;
    std::vector<std::uint8_t> der;

    // Self-signed by `key`, valid from now + not_before_s to now + not_after_s.
    TestCert(const TestKey& key, long not_before_s, long not_after_s, const char* cn = "kesta.test") {
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), not_before_s);
        X509_gmtime_adj(X509_getm_notAfter(cert), not_after_s);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key.key);
        if (X509_sign(cert, key.key, EVP_sha256()) <= 0) throw std::runtime_error("X509_sign");
        unsigned char* p = nullptr;
        const int len = i2d_X509(cert, &p);
        der.assign(p, p + len);
        OPENSSL_free(p);
    }
    TestCert(const TestCert&) = delete;
    TestCert& operator=(const TestCert&) = delete;
    ~TestCert() { X509_free(cert); }

    std::string pin_hex() const {
        const auto pin = tls::spki_sha256_of_der(der);
        std::string out;
        for (std::uint8_t b : *pin) out += fmt::format("{:02x}", b);
        return out;
    }

    std::string pem() const {
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, cert);
        return take(b);
    }

    // An empty revocation list issued by this certificate and signed by `key`, its own.
    std::string crl_pem(const TestKey& key) const {
        X509_CRL* crl = X509_CRL_new();
        X509_CRL_set_version(crl, 1);
        X509_CRL_set_issuer_name(crl, X509_get_subject_name(cert));
        ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
        X509_CRL_set1_lastUpdate(crl, now);
        ASN1_TIME_free(now);
        X509_CRL_sign(crl, key.key, EVP_sha256());
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509_CRL(b, crl);
        X509_CRL_free(crl);
        return take(b);
    }

private:
    static std::string take(BIO* b) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(b, &data);
        std::string out(data, static_cast<std::size_t>(n));
        BIO_free(b);
        return out;
    }
};

}  // namespace corvexa::test_support
