#pragma once
#include <cstdint>

namespace corvexa::util {

// Loads the TLS library's default cryptographic provider into the process once, makes and
// frees one TLS context and builds every kind of algorithm that a context, a certificate's
// reading or a handshake fetches, while memory is at hand: one built short of memory would
// be missing for the rest of the process. Every builder of a TLS context calls it first; the module calls it at import.
// The first call installs it and returns true; every later call, including one racing the
// first, returns false after the installation has finished. Never fails otherwise: the
// TLS configurations the library builds name the default provider themselves.
//
// The first call also gives the TLS library an allocator that counts what it refuses
// (openssl_allocations_refused_here), where it still can: before the library's first allocation.
bool install_crypto_provider() noexcept;

// The TLS library's allocations refused so far to the calling thread, by the allocator
// install_crypto_provider gave it (0 for good where it came too late). A TLS step during
// which this grew was short of memory, whatever the library's error queue says: short of
// memory it often says nothing, or names the step it then could not take ("decode
// error", "internal error", a server's alert at a hello it could not make whole). Another
// thread's refusals are not counted here: they say nothing of this thread's steps.
std::uint64_t openssl_allocations_refused_here() noexcept;

namespace detail {
// Counts one refused allocation on the calling thread, for an allocator of the TLS
// library's that a test gives it first.
void note_openssl_allocation_refused() noexcept;
// For tests: refuses (or again allows) every TLS library allocation the calling thread
// makes, as a thread that has run out of memory. False: the library's allocator is not
// the TLS library's (it came too late, or a test gave its own), and nothing is refused.
bool refuse_openssl_allocations_here(bool refuse) noexcept;
// The same for every thread of the process.
bool refuse_openssl_allocations_everywhere(bool refuse) noexcept;
}  // namespace detail

}  // namespace corvexa::util
