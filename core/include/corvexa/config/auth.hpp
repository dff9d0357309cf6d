#pragma once
// The Auvrel login section.
#include <string>

#include "corvexa/config/builtin.hpp"

namespace corvexa::config {

struct AuthConfig {
    std::string auvrel_url{builtin::kAuvrelUrl};    // login URL
    std::string client_type{builtin::kClientType};  // sent with every historical request
    std::string terminal_key{builtin::kTerminalKey};  // UUID form, sent with every login
    // PEM text of extra trust anchors for the login server, added to the system's store.
    // Code-only: never read from the environment or a .env file.
    std::string extra_ca_pem;

    static AuthConfig production_defaults() { return {}; }
};

}  // namespace corvexa::config
