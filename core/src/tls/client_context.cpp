#include "tls/client_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include <fmt/format.h>

#include "corvexa/util/crypto_provider.hpp"
#include "tls/engine.hpp"
#include "util/tls_context_failure.hpp"

namespace corvexa::tls {

void SslCtxFree::operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }

Result<SslCtxPtr> make_pinned_context(std::string_view service) {
    util::install_crypto_provider();
    ERR_clear_error();
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        std::string text;
        if (auto named = util::tls_context_failure(fmt::format("could not allocate the {} TLS context", service), text))
            return fail(std::move(*named));
        return fail(Error::Tls{TlsError{std::move(text)}});
    }
    // Refused without a word in the queue when the library lacks these versions.
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1)
        return fail(Error::Tls{TlsError{openssl_error_text("TLS 1.2 and 1.3 not available")}});
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // No renegotiation (a server's request is refused) and no compression, as the
    // historical transport has it.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    return ctx;
}

}  // namespace corvexa::tls
