#pragma once
// The TLS client context of the pinned streams (the live stream's, the flat files').
#include <openssl/types.h>

#include <memory>
#include <string_view>

#include "corvexa/error.hpp"

namespace corvexa::tls {

struct SslCtxFree {
    void operator()(SSL_CTX* c) const noexcept;
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A context for TLS 1.2 and up that verifies its peer, refuses renegotiation and
// compression; the caller adds the certificate callback that checks the pin. Short of
// memory: OutOfMemory "could not allocate the {service} TLS context"; a TLS library left
// with no ciphers: Internal, naming that; anything else OpenSSL refuses: a Tls error.
Result<SslCtxPtr> make_pinned_context(std::string_view service);

}  // namespace corvexa::tls
