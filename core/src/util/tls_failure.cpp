#include "util/tls_failure.hpp"

#include <openssl/err.h>

#include <atomic>
#include <cerrno>

#include "corvexa/util/crypto_provider.hpp"

namespace corvexa::util {

struct HandshakeRefusalsAccess {
    static void add_steps(HandshakeRefusals& r, std::uint64_t n) noexcept { r.steps_ += n; }
    static void set_verification(HandshakeRefusals& r, std::uint64_t n) noexcept { r.verification_ = n; }
};

namespace {

bool names_memory(unsigned long code) noexcept {
    if (code == 0) return false;
    if (ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE) return true;
    // A BIO's own state is only allocated: one that could not be made is short of memory;
    // so is a file or socket call the system refused for memory.
    if (ERR_GET_LIB(code) == ERR_LIB_BIO && ERR_GET_REASON(code) == ERR_R_INIT_FAIL) return true;
    return ERR_SYSTEM_ERROR(code) && ERR_GET_REASON(code) == ENOMEM;
}

bool names_internal_fault(unsigned long code) noexcept {
    if (code == 0 || ERR_SYSTEM_ERROR(code)) return false;
    return ERR_GET_REASON(code) == ERR_R_INTERNAL_ERROR ||
           (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_LIBRARY_HAS_NO_CIPHERS);
}

// The ex_data slot of an SSL that points at its HandshakeRefusals; -1 until one was made
// (made again at the next watch when the first had no memory).
std::atomic<int> refusals_slot{-1};

int the_refusals_slot() noexcept {
    int s = refusals_slot.load(std::memory_order_acquire);
    if (s >= 0) return s;
    const int made = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    if (made < 0) return -1;
    int expected = -1;
    // A racing watch may have made one first: it is kept, and this one stays unused.
    return refusals_slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel) ? made : expected;
}

HandshakeRefusals* watched(const SSL* ssl) noexcept {
    const int s = refusals_slot.load(std::memory_order_acquire);
    return s < 0 || ssl == nullptr ? nullptr : static_cast<HandshakeRefusals*>(SSL_get_ex_data(ssl, s));
}

// The step this thread runs now, and its refusals when it began. A step runs on one thread
// from its start to its end; two never nest.
struct OpenStep {
    const SSL* ssl = nullptr;
    std::uint64_t mark = 0;
};
thread_local OpenStep open_step;

// OpenSSL calls this at the handshake's start and at each state it enters (inside a step),
// and at the end of every step, whatever it ended with.
void on_handshake_step(const SSL* ssl, int where, int) noexcept {
    if ((where & SSL_CB_EXIT) != 0) {
        if (open_step.ssl != ssl) return;
        if (HandshakeRefusals* r = watched(ssl))
            HandshakeRefusalsAccess::add_steps(*r, openssl_allocations_refused_here() - open_step.mark);
        open_step.ssl = nullptr;
    } else if ((where & (SSL_CB_LOOP | SSL_CB_HANDSHAKE_START)) != 0 && open_step.ssl != ssl) {
        open_step = {ssl, openssl_allocations_refused_here()};
    }
}

// A verification's result holds only where the handshake had its memory up to the
// verification's end: a refusal before it (a certificate's key its decoder had no memory
// to read) makes a sound certificate fail as one that is not.
int counted_verification(X509_STORE_CTX* store, void*) noexcept {
    const auto* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const int verified = X509_verify_cert(store);
    if (HandshakeRefusals* r = watched(ssl)) {
        const std::uint64_t open = open_step.ssl == ssl ? openssl_allocations_refused_here() - open_step.mark : 0;
        HandshakeRefusalsAccess::set_verification(*r, r->steps() + open);
    }
    return verified;
}

}  // namespace

TlsFault tls_handshake_fault(const TlsEvidence& e, unsigned long* first) noexcept {
    bool memory = names_memory(e.code);
    bool internal = names_internal_fault(e.code);
    unsigned long head = e.code;
    for (unsigned long code = 0; (code = ERR_get_error()) != 0;) {
        if (head == 0) head = code;
        memory = memory || names_memory(code);
        internal = internal || names_internal_fault(code);
    }
    if (first != nullptr) *first = head;
    if (e.verify_result != X509_V_OK) {
        // What the step's own queue says of memory is the verification's too: the step
        // that verified is the one that failed.
        if (e.verify_result == X509_V_ERR_OUT_OF_MEM || e.verify_refused != 0 || memory) return TlsFault::OutOfMemory;
        return TlsFault::CertificateRefused;
    }
    if (e.refused != 0 || memory) return TlsFault::OutOfMemory;
    return internal ? TlsFault::Internal : TlsFault::Network;
}

bool HandshakeRefusals::watch(SSL* ssl, std::uint64_t made_from) noexcept {
    unwatch();
    const int s = the_refusals_slot();
    if (s < 0 || SSL_set_ex_data(ssl, s, this) != 1) return false;
    ssl_ = ssl;
    steps_ = openssl_allocations_refused_here() - made_from;
    verification_ = 0;
    SSL_set_info_callback(ssl, &on_handshake_step);
    return true;
}

void HandshakeRefusals::unwatch() noexcept {
    if (ssl_ == nullptr) return;
    SSL_set_info_callback(ssl_, nullptr);
    (void)SSL_set_ex_data(ssl_, refusals_slot.load(std::memory_order_acquire), nullptr);
    if (open_step.ssl == ssl_) open_step.ssl = nullptr;
    ssl_ = nullptr;
}

void count_verification_refusals(SSL_CTX* ctx) noexcept { SSL_CTX_set_cert_verify_callback(ctx, &counted_verification, nullptr); }

}  // namespace corvexa::util
