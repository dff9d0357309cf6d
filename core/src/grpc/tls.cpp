#include "corvexa/grpc/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "grpc/tls_context.hpp"

namespace corvexa::grpc {

namespace {

std::string openssl_error_text(std::string_view what) {
    std::string out(what);
    if (const unsigned long e = ERR_get_error(); e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        out += ": ";
        out += buf;
    }
    ERR_clear_error();
    return out;
}

// Adds every certificate of `pem` to `store`; returns how many were added.
int add_pem_certs(X509_STORE* store, std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return 0;
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    ERR_clear_error();  // the read that ends the loop leaves "no start line"
    BIO_free(bio);
    return added;
}

}  // namespace

std::size_t builtin_root_count() {
    static const std::size_t n = [] {
        std::size_t count = 0;
        for (std::size_t pos = 0; (pos = kBuiltinRootsPem.find("-----BEGIN CERTIFICATE-----", pos)) != std::string_view::npos;
             ++pos)
            ++count;
        return count;
    }();
    return n;
}

Result<TlsConfigPtr> build_tls_config(std::string_view extra_ca_pem) {
    auto cfg = std::make_shared<TlsConfig>();
    SSL_CTX* ctx = cfg->context().native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        return std::unexpected(Error{Error::Tls{TlsError{openssl_error_text("TLS versions rejected")}}});
    // A fresh store: only the built-in roots and the code-given anchors, never the system's.
    X509_STORE* store = X509_STORE_new();
    if (!store) return std::unexpected(Error{Error::Tls{TlsError{openssl_error_text("no certificate store")}}});
    SSL_CTX_set_cert_store(ctx, store);
    add_pem_certs(store, kBuiltinRootsPem);
    if (!extra_ca_pem.empty() && add_pem_certs(store, extra_ca_pem) == 0)
        return std::unexpected(Error{Error::Tls{TlsError{"market_data.extra_ca_pem holds no PEM certificate"}}});
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
    if (SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn) != 0)
        return std::unexpected(Error{Error::Tls{TlsError{openssl_error_text("ALPN rejected")}}});
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    return TlsConfigPtr(std::move(cfg));
}

}  // namespace corvexa::grpc
