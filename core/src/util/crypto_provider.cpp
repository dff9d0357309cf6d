#include "corvexa/util/crypto_provider.hpp"

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "util/tls_context_failure.hpp"

namespace corvexa::util {

namespace {
// The provider handle, held for the life of the process. Never read; `used` keeps the
// store, so leak checkers find the provider reachable instead of lost.
[[gnu::used]] OSSL_PROVIDER* default_provider = nullptr;

// Whether the one-time context was made: the provider's ciphers and digests are then
// built and kept, and no later shortage of memory can take them away.
std::atomic<bool> ciphers_built{false};

// The refusals met by this thread's allocations, which a handshake's steps read around
// themselves; and whether a test has this thread's allocations refused.
thread_local std::uint64_t refused_here = 0;
thread_local bool refusing_here = false;
std::atomic<bool> refusing_everywhere{false};

bool refusing() noexcept { return refusing_here || refusing_everywhere.load(std::memory_order_relaxed); }

void* counting_malloc(std::size_t n, const char*, int) {
    void* p = refusing() ? nullptr : std::malloc(n);
    if (p == nullptr && n != 0) detail::note_openssl_allocation_refused();
    return p;
}
void* counting_realloc(void* p, std::size_t n, const char*, int) {
    if (n != 0 && refusing()) {
        detail::note_openssl_allocation_refused();
        return nullptr;
    }
    void* q = std::realloc(p, n);
    if (q == nullptr && n != 0) detail::note_openssl_allocation_refused();
    return q;
}
void plain_free(void* p, const char*, int) { std::free(p); }

template <class Method>
void build_all(void (*each)(OSSL_LIB_CTX*, void (*)(Method*, void*), void*)) {
    each(nullptr, [](Method*, void*) {}, nullptr);
}
}  // namespace

bool install_crypto_provider() noexcept {
    static std::once_flag once;
    bool installed_here = false;
    std::call_once(once, [&]() noexcept {
        // Refused where the library has allocated already: it then keeps its own. An
        // allocator another gave it first (an embedding program's, a test's) is kept too.
        CRYPTO_malloc_fn given_malloc = nullptr;
        CRYPTO_realloc_fn given_realloc = nullptr;
        CRYPTO_free_fn given_free = nullptr;
        CRYPTO_get_mem_functions(&given_malloc, &given_realloc, &given_free);
        if (given_malloc == &CRYPTO_malloc)
            (void)CRYPTO_set_mem_functions(&counting_malloc, &counting_realloc, &plain_free);
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        // Keep the fallback so a configuration file's providers still load.
        default_provider = OSSL_PROVIDER_try_load(nullptr, "default", 1);
        // The provider builds each kind of algorithm at its first fetch, once: one that
        // fails for memory is never tried again, so a context made short of memory would
        // leave every later one with "no ciphers", and a certificate read short of memory
        // would leave a decoder missing. Built here, while memory is at hand, they last:
        // what a context fetches (the first context builds most kinds), and what reading
        // certificates (the decoders) and a handshake (MACs, KDFs) fetch first. Encoders,
        // which no road of the library uses (a pin hashes the certificate's own key
        // bytes), are left to a fetch of their own; building them cost more than every
        // other kind together.
        // The cost, measured as the medians of 20 imports interleaved on one CPU with and
        // without these steps (OpenSSL 3.0): 1.8-2.1 ms and 0.7 MiB of resident memory at
        // import, and 0.01 MiB after a login, whose first context builds the same kinds.
        SSL_CTX* first = SSL_CTX_new(TLS_client_method());
        build_all(&EVP_CIPHER_do_all_provided);
        build_all(&EVP_MD_do_all_provided);
        build_all(&EVP_MAC_do_all_provided);
        build_all(&EVP_KDF_do_all_provided);
        build_all(&EVP_RAND_do_all_provided);
        build_all(&EVP_KEYMGMT_do_all_provided);
        build_all(&EVP_KEYEXCH_do_all_provided);
        build_all(&EVP_SIGNATURE_do_all_provided);
        build_all(&EVP_ASYM_CIPHER_do_all_provided);
        build_all(&EVP_KEM_do_all_provided);
        build_all(&OSSL_DECODER_do_all_provided);
        ciphers_built.store(first != nullptr, std::memory_order_release);
        SSL_CTX_free(first);
        ERR_clear_error();
        installed_here = true;
    });
    return installed_here;
}

std::uint64_t openssl_allocations_refused_here() noexcept { return refused_here; }

void detail::note_openssl_allocation_refused() noexcept { ++refused_here; }

bool detail::refuse_openssl_allocations_here(bool refuse) noexcept {
    CRYPTO_malloc_fn given = nullptr;
    CRYPTO_get_mem_functions(&given, nullptr, nullptr);
    refusing_here = refuse;
    return given == &counting_malloc;
}

bool detail::refuse_openssl_allocations_everywhere(bool refuse) noexcept {
    CRYPTO_malloc_fn given = nullptr;
    CRYPTO_get_mem_functions(&given, nullptr, nullptr);
    refusing_everywhere.store(refuse, std::memory_order_relaxed);
    return given == &counting_malloc;
}

std::optional<Error> tls_context_failure(std::string_view out_of_memory, std::string& other) {
    bool memory = false;
    unsigned long no_ciphers = 0;
    const unsigned long first = ERR_peek_error();
    for (unsigned long code = 0; (code = ERR_get_error()) != 0;) {
        // A BIO's own state is only allocated: one that could not be made is short of memory.
        if (ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE || (ERR_GET_LIB(code) == ERR_LIB_BIO && ERR_GET_REASON(code) == ERR_R_INIT_FAIL))
            memory = true;
        if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_LIBRARY_HAS_NO_CIPHERS) no_ciphers = code;
    }
    // Short of memory OpenSSL may fail without a word: queuing one takes memory too. With
    // the ciphers built once, "no ciphers" is a fetch that found no memory to run.
    if (first == 0 || memory || (no_ciphers != 0 && ciphers_built.load(std::memory_order_acquire)))
        return Error::OutOfMemory{std::string(out_of_memory)};
    char text[256];
    ERR_error_string_n(no_ciphers != 0 ? no_ciphers : first, text, sizeof text);
    if (no_ciphers != 0) return Error::Internal{std::string("the TLS library has no ciphers: ") + text};
    other = text;
    return std::nullopt;
}

}  // namespace corvexa::util
