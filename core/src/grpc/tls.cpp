#include "corvexa/grpc/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <new>
#include <string>

#include <fmt/format.h>

#include "corvexa/util/crypto_provider.hpp"
#include "grpc/tls_context.hpp"
#include "util/pem_set.hpp"
#include "util/tls_context_failure.hpp"
#include "util/tls_failure.hpp"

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

constexpr std::string_view kContextOutOfMemory = "could not allocate the ORVA channels' TLS context";
constexpr std::string_view kExtraCaOutOfMemory = "could not allocate the certificates of market_data.extra_ca_pem";

// OpenSSL's failure to make or set up the context; `what` leads any text not about memory.
std::unexpected<Error> context_failed(std::string_view what) {
    std::string text;
    if (auto named = util::tls_context_failure(kContextOutOfMemory, text)) return std::unexpected(std::move(*named));
    return std::unexpected(Error{Error::Tls{TlsError{fmt::format("{}: {}", what, text)}}});
}

struct SslCtxFree {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};

}  // namespace

std::size_t builtin_root_count() {
    static const std::size_t n = util::certificate_blocks(kBuiltinRootsPem);
    return n;
}

Result<TlsConfigPtr> build_tls_config(std::string_view extra_ca_pem) {
    util::install_crypto_provider();
    ERR_clear_error();
    // OpenSSL makes a context without what it could not allocate (a signature algorithm, a
    // group) and fails nothing: a context made while this thread's allocations were
    // refused is no context.
    const std::uint64_t refused_from = util::openssl_allocations_refused_here();
    std::unique_ptr<SSL_CTX, SslCtxFree> made(SSL_CTX_new(TLS_client_method()));
    if (!made) return context_failed("cannot create TLS context");
    std::shared_ptr<TlsConfig> cfg;
    try {
        cfg = std::make_shared<TlsConfig>(made.get());
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory{std::string(kContextOutOfMemory)});
    }
    (void)made.release();
    SSL_CTX* ctx = cfg->context().native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        return std::unexpected(Error{Error::Tls{TlsError{openssl_error_text("TLS versions rejected")}}});
    // A fresh store: only the built-in roots and the code-given anchors, never the system's.
    X509_STORE* store = X509_STORE_new();
    if (!store) return fail(Error::OutOfMemory{std::string(kContextOutOfMemory)});
    SSL_CTX_set_cert_store(ctx, store);
    if (const auto roots = util::lasting_pem_certificates(kBuiltinRootsPem)) {
        roots->add_to(store);
    } else {
        util::PemSet::certificates(kBuiltinRootsPem).add_to(store);
    }
    if (!extra_ca_pem.empty()) {
        const util::PemSet extra = util::PemSet::certificates(extra_ca_pem);
        if (extra.short_of_memory()) return fail(Error::OutOfMemory{std::string(kExtraCaOutOfMemory)});
        // A store takes a certificate it holds already: one refused is one it had no room for.
        ERR_clear_error();
        const int added = extra.add_to(store);
        if (added < static_cast<int>(extra.size())) {
            std::string text;
            if (auto named = util::tls_context_failure(kExtraCaOutOfMemory, text)) return std::unexpected(std::move(*named));
            return std::unexpected(Error{Error::Tls{TlsError{"market_data.extra_ca_pem refused: " + text}}});
        }
        if (added == 0)
            return std::unexpected(Error{Error::Tls{TlsError{"market_data.extra_ca_pem holds no PEM certificate"}}});
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    util::count_verification_refusals(ctx);
    static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
    if (SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn) != 0) return context_failed("ALPN rejected");
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (util::openssl_allocations_refused_here() != refused_from) {
        ERR_clear_error();
        return fail(Error::OutOfMemory{std::string(kContextOutOfMemory)});
    }
    return TlsConfigPtr(std::move(cfg));
}

}  // namespace corvexa::grpc
