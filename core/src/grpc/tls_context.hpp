#pragma once
// The OpenSSL side of TlsConfig, for the connection code only.
#include <asio/ssl/context.hpp>

#include <string_view>

#include "corvexa/grpc/tls.hpp"

namespace corvexa::grpc {

class TlsConfig {
public:
    // Takes over `made`, a context the caller made and checked: Asio's own constructor
    // throws when OpenSSL cannot make one.
    explicit TlsConfig(SSL_CTX* made) : ctx_(made) {}
    asio::ssl::context& context() const noexcept { return ctx_; }

private:
    mutable asio::ssl::context ctx_;  // read-only after build; OpenSSL contexts are thread-safe
};

// The compiled-in root certificates (PEM), generated from the public root bundle.
extern const std::string_view kBuiltinRootsPem;

}  // namespace corvexa::grpc
