#pragma once

namespace corvexa::util {

// Loads the TLS library's default cryptographic provider into the process once. The
// first call installs it and returns true; every later call, including one racing the
// first, returns false after the installation has finished. Never fails otherwise:
// the TLS configurations the library builds name the default provider themselves.
bool install_crypto_provider() noexcept;

}  // namespace corvexa::util
