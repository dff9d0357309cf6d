#pragma once

namespace corvexa::util {

// Loads the TLS library's default cryptographic provider into the process once, makes and
// frees one TLS context and builds every kind of algorithm that a context, a certificate's
// reading or a handshake fetches, while memory is at hand: one built short of memory would
// be missing for the rest of the process. Every builder of a TLS context calls it first; the module calls it at import.
// The first call installs it and returns true; every later call, including one racing the
// first, returns false after the installation has finished. Never fails otherwise: the
// TLS configurations the library builds name the default provider themselves.
bool install_crypto_provider() noexcept;

}  // namespace corvexa::util
