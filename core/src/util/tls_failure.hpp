#pragma once
// Why a TLS handshake failed, judged from its own evidence alone, for the login, the
// historical channels and the live stream alike.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdint>

namespace corvexa::util {

enum class TlsFault : std::uint8_t {
    OutOfMemory,         // the handshake's own steps, or its verification, were refused memory
    CertificateRefused,  // a verification that had its memory refused the server's certificate
    Network,             // the connection broke off: an end, a reset, the peer's alert, bytes that are no TLS
    Internal,            // the TLS library failed by itself (no ciphers, an internal error)
};

struct TlsEvidence {
    long verify_result = X509_V_OK;    // the verification's result (SSL_get_verify_result)
    std::uint64_t verify_refused = 0;  // allocations refused to the handshake until its verification ended
    std::uint64_t refused = 0;         // allocations refused to the handshake's own steps
    unsigned long code = 0;            // the failing step's first error, where its caller took it off the queue
};

// The verification is judged first: a certificate refused by a handshake that met no
// refusal until its verification ended, in a step whose queue names no shortage, stays
// refused, whatever ran short elsewhere or later. Then memory, by the handshake's own
// count and by what `code` and the calling thread's error queue say; then the library's
// own faults; the rest is the network's. Empties the queue; `first`, when given, takes the
// first error seen (`code`, else the queue's first; 0: none), which names the failure.
TlsFault tls_handshake_fault(const TlsEvidence& evidence, unsigned long* first = nullptr) noexcept;

// Counts the allocations refused to one handshake's steps, whichever thread runs each: a
// step is read around on the thread that runs it (from OpenSSL's own callbacks, at its
// start and at its end), so another thread's shortage, or this thread's between two
// steps, is no part of it. For stacks whose steps the caller does not run itself.
class HandshakeRefusals {
public:
    HandshakeRefusals() = default;
    HandshakeRefusals(const HandshakeRefusals&) = delete;
    HandshakeRefusals& operator=(const HandshakeRefusals&) = delete;
    ~HandshakeRefusals() { unwatch(); }

    // Counts `ssl`'s steps from now on, after the refusals of its making and set-up on this
    // thread since `made_from` (an openssl_allocations_refused_here() read before): one they
    // met leaves the hello short of what it should offer. False: there was no memory to
    // count (nothing is counted).
    bool watch(SSL* ssl, std::uint64_t made_from) noexcept;
    // Ends the count; the handshake is over. Also done at destruction.
    void unwatch() noexcept;

    std::uint64_t steps() const noexcept { return steps_; }
    // The refusals of the steps until the verification ended (0 before it ran).
    std::uint64_t verification() const noexcept { return verification_; }

private:
    friend struct HandshakeRefusalsAccess;
    SSL* ssl_ = nullptr;
    std::uint64_t steps_ = 0;
    std::uint64_t verification_ = 0;
};

// Has the handshakes a HandshakeRefusals watches count their refusals until the end of
// `ctx`'s certificate verification; they verify as before.
void count_verification_refusals(SSL_CTX* ctx) noexcept;

}  // namespace corvexa::util
