#pragma once
// The TLS client configuration of the historical channels: the built-in public roots plus
// code-only extra trust anchors, TLS 1.2 and 1.3, ALPN "h2", no client certificate.
#include <memory>
#include <string_view>

#include "corvexa/error.hpp"

namespace corvexa::grpc {

class TlsConfig;  // OpenSSL context, kept out of public headers
using TlsConfigPtr = std::shared_ptr<const TlsConfig>;

// Built once per client and shared by every channel. Error::Tls when the context cannot be
// made or `extra_ca_pem` (may be empty) holds no readable certificate.
Result<TlsConfigPtr> build_tls_config(std::string_view extra_ca_pem = {});

// Number of certificates in the compiled-in root set.
std::size_t builtin_root_count();

}  // namespace corvexa::grpc
