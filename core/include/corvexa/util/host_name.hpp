#pragma once
// The host names both TLS connectors accept as a server name.
#include <string_view>

namespace corvexa::util {

// A DNS name usable as a TLS server name: dot-separated labels of ASCII letters, digits,
// '-' and '_', none empty or longer than 63 bytes, none starting or ending with '-', at
// most 253 bytes without the one trailing dot it may have.
bool is_dns_name(std::string_view host) noexcept;

}  // namespace corvexa::util
