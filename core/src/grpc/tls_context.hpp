#pragma once
// The OpenSSL side of TlsConfig, for the connection code only.
#include <asio/ssl/context.hpp>

#include <string_view>

#include "corvexa/grpc/tls.hpp"

namespace corvexa::grpc {

class TlsConfig {
public:
    TlsConfig() : ctx_(asio::ssl::context::tls_client) {}
    asio::ssl::context& context() const noexcept { return ctx_; }

private:
    mutable asio::ssl::context ctx_;  // read-only after build; OpenSSL contexts are thread-safe
};

// The compiled-in root certificates (PEM), generated from the public root bundle.
extern const std::string_view kBuiltinRootsPem;

}  // namespace corvexa::grpc
