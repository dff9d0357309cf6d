// Builds one of the library's TLS contexts with allocations refused, then once more with
// nothing refused, and checks what became of both and of the TLS library's state. The
// allocation count covers OpenSSL's allocations and the C++ ones.
//
//   tls_context_probe STACK MODE
//
// STACK: login, orva or pinned; login_ca and orva_ca build the login's or the historical
// channels' context with the certificates of SSL_CERT_FILE as the extra anchors given in
// the configuration, so that their parse is refused too; handshake makes a pinned
// connection to a TLS server on loopback, run by a process of its own, so that the
// refusals reach the handshake's allocations as well as the context's. MODE: "one" refuses the Nth allocation of the first build
// alone; "rest" refuses it and every later one until the build returns, as a process that
// has run out of memory. Each N, from 0 until the build makes fewer than N + 1
// allocations, runs in a process of its own, forked from this one once it has done what a
// process does before any call; so does one run with nothing refused, whose view of the
// TLS library the others must match. For each N the first build must fail as memory or
// succeed, and the second must succeed.
//
// Prints "refused R built B" (how many builds failed as memory, how many succeeded though
// an allocation was refused) and exits 0; or prints the first N that went wrong and what
// happened, and exits 1.
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "auth/https_client.hpp"
#include "corvexa/grpc/tls.hpp"
#include "corvexa/util/crypto_provider.hpp"
#include "corvexa/tls/connection.hpp"
#include "corvexa/tls/pinning.hpp"
#include "grpc/tls_context.hpp"
#include "kesta/tls_server.hpp"
#include "tls/client_context.hpp"
#include "util/pem_set.hpp"

namespace {

// The refusal plan; the probe runs on one thread.
struct Plan {
    bool armed = false;
    bool rest = false;
    unsigned long target = 0;
    unsigned long seen = 0;
    bool reached = false;
} plan;

bool refuse_now() noexcept {
    if (!plan.armed) return false;
    const unsigned long n = plan.seen++;
    if (n < plan.target || (n > plan.target && !plan.rest)) return false;
    plan.reached = true;
    return true;
}

// As the library's own allocator for OpenSSL, which this one replaces, each refusal is
// counted where the library looks for it.
void* counted_malloc(std::size_t n, const char*, int) {
    if (!refuse_now()) return std::malloc(n);
    corvexa::util::detail::note_openssl_allocation_refused();
    return nullptr;
}
void* counted_realloc(void* p, std::size_t n, const char*, int) {
    if (n == 0 || !refuse_now()) return std::realloc(p, n);
    corvexa::util::detail::note_openssl_allocation_refused();
    return nullptr;
}
void counted_free(void* p, const char*, int) { std::free(p); }

}  // namespace

void* operator new(std::size_t n) {
    void* p = refuse_now() ? nullptr : std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return refuse_now() ? nullptr : std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using corvexa::Error;

// The first build's end: nullopt when it succeeded, else the error it gave.
using Outcome = std::optional<Error>;

// The extra anchors of the _ca stacks, read before any run.
std::string extra_ca;

// The handshake stack's server: its port and the pin of its key, set before any run.
std::uint16_t server_port = 0;
std::shared_ptr<const corvexa::tls::PinnedVerifier> server_verifier;

Outcome build(std::string_view stack, asio::io_context& io) {
    const bool with_ca = stack.ends_with("_ca");
    if (stack.starts_with("login")) {
        const auto tls = corvexa::auth::detail::auth_tls_config(with_ca ? extra_ca : "");
        if (!tls) return tls.error();
        auto client = corvexa::auth::detail::HttpsClient::build(io.get_executor(), *tls, {}, "key");
        return client ? Outcome() : client.error();
    }
    if (stack.starts_with("orva")) {
        const auto tls = corvexa::grpc::build_tls_config(with_ca ? extra_ca : "");
        return tls ? Outcome() : tls.error();
    }
    if (stack == "handshake") {
        const auto limit = corvexa::Duration::from_secs(5);
        const corvexa::tls::ConnectOptions options{"corvexa::probe", "probe", corvexa::util::Stop::never(),
                                                   std::nullopt, nullptr};
        const auto c = corvexa::tls::connect_to_server("127.0.0.1", server_port, limit, limit, limit, options,
                                                       *server_verifier);
        return c ? Outcome() : c.error().error;
    }
    const auto ctx = corvexa::tls::make_pinned_context("KESTA");
    return ctx ? Outcome() : ctx.error();
}

// The handshake stack's server, in a process of its own, forked before anything else so
// that no probe run is forked from a process with a thread at work: serves until `hold`
// ends, having written its port to `out`.
[[noreturn]] void serve(const corvexa::test_support::TestKey& key, const corvexa::test_support::TestCert& cert,
                        int out, int hold) {
    {
        const corvexa::kesta::test::TlsTestServer server(key, cert);
        (void)!::write(out, &server.port, sizeof server.port);
        char c = 0;
        while (::read(hold, &c, 1) < 0 && errno == EINTR) {
        }
    }
    std::_Exit(0);
}

template <class Method>
void count_one(Method*, void* n) {
    ++*static_cast<int*>(n);
}

template <class Method>
int provided(void (*each)(OSSL_LIB_CTX*, void (*)(Method*, void*), void*)) {
    int n = 0;
    each(nullptr, &count_one<Method>, &n);
    return n;
}

std::string fingerprint() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    const int ciphers = ctx != nullptr ? sk_SSL_CIPHER_num(SSL_CTX_get_ciphers(ctx)) : -1;
    SSL_CTX_free(ctx);
    return fmt::format("ssl-ciphers={},ciphers={},digests={},macs={},kdfs={},keymgmt={},keyexch={},signatures={},"
                       "asym={},kems={},rands={},decoders={},encoders={}",
                       ciphers, provided(&EVP_CIPHER_do_all_provided), provided(&EVP_MD_do_all_provided),
                       provided(&EVP_MAC_do_all_provided), provided(&EVP_KDF_do_all_provided),
                       provided(&EVP_KEYMGMT_do_all_provided), provided(&EVP_KEYEXCH_do_all_provided),
                       provided(&EVP_SIGNATURE_do_all_provided), provided(&EVP_ASYM_CIPHER_do_all_provided),
                       provided(&EVP_KEM_do_all_provided), provided(&EVP_RAND_do_all_provided),
                       provided(&OSSL_DECODER_do_all_provided), provided(&OSSL_ENCODER_do_all_provided));
}

[[noreturn]] void say(int out, int code, const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(out, text.data(), text.size());
    std::_Exit(code);
}

// One run in a forked process: builds with allocation `n` refused (none when `n` is
// null), then with nothing refused. Writes "OUTCOME FINGERPRINT" to `out` and exits 0;
// OUTCOME is "refused", "built" or "untouched" (no allocation was refused). Anything else
// writes what happened and exits 1.
[[noreturn]] void run(std::string_view stack, const unsigned long* n, bool rest, int out) {
    asio::io_context io;
    Outcome first;
    bool thrown = false;
    plan.rest = rest;
    plan.armed = n != nullptr;
    if (n != nullptr) plan.target = *n;
    try {
        first = build(stack, io);
    } catch (const std::bad_alloc&) {
        thrown = true;  // a task that runs the build reports it as memory
    }
    plan.armed = false;
    const bool failed = thrown || first.has_value();
    if (first && !first->is<Error::OutOfMemory>())
        say(out, 1, fmt::format("the build failed otherwise: {}", first->display()));
    if (failed && !plan.reached)
        say(out, 1, fmt::format("the build failed with nothing refused: {}", thrown ? "bad_alloc" : first->display()));
    if (const Outcome again = build(stack, io))
        say(out, 1, fmt::format("the build {}; the next one, with memory, failed: {}", failed ? "failed" : "succeeded",
                           again->display()));
    say(out, 0, fmt::format("{} {}", !plan.reached ? "untouched" : failed ? "refused" : "built", fingerprint()));
}

struct Ran {
    bool ok = false;
    std::string outcome;
    std::string fingerprint;
    std::string line;
};

Ran run_apart(std::string_view stack, const unsigned long* n, bool rest) {
    Ran ran;
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return ran;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        run(stack, n, rest, pipe_ends[1]);
    }
    ::close(pipe_ends[1]);
    char buf[1024];
    for (ssize_t got = 0; child > 0 && ((got = ::read(pipe_ends[0], buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR));)
        if (got > 0) ran.line.append(buf, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ran.line.empty() && ran.line.back() == '\n') ran.line.pop_back();
    if (child < 0) ran.line = "could not fork";
    if (child > 0 && !WIFEXITED(status)) ran.line += fmt::format(" (ended by signal {})", WTERMSIG(status));
    ran.ok = child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const std::size_t space = ran.line.find(' ');
    ran.outcome = ran.line.substr(0, space);
    if (space != std::string::npos) ran.fingerprint = ran.line.substr(space + 1);
    return ran;
}

}  // namespace

int main(int argc, char** argv) {
    // Before OpenSSL allocates anything, or it keeps its own allocator.
    if (CRYPTO_set_mem_functions(&counted_malloc, &counted_realloc, &counted_free) != 1) {
        std::puts("OpenSSL allocated before the probe could count its allocations");
        return 1;
    }
    const std::string_view stack = argc == 3 ? argv[1] : "";
    const std::string_view mode = argc == 3 ? argv[2] : "";
    if ((stack != "login" && stack != "orva" && stack != "pinned" && stack != "login_ca" && stack != "orva_ca" &&
         stack != "handshake") ||
        (mode != "one" && mode != "rest")) {
        std::puts("usage: tls_context_probe login|orva|pinned|login_ca|orva_ca|handshake one|rest");
        return 1;
    }
    int hold[2] = {-1, -1};
    pid_t server = -1;
    if (stack == "handshake") {
        const corvexa::test_support::TestKey key;
        const corvexa::test_support::TestCert cert(key, 0, 3600, "127.0.0.1");
        int port[2];
        if (::pipe(port) != 0 || ::pipe(hold) != 0) return 1;
        server = ::fork();
        if (server == 0) {
            ::close(port[0]);
            ::close(hold[1]);
            serve(key, cert, port[1], hold[0]);
        }
        ::close(port[1]);
        ::close(hold[0]);
        if (server < 0 || ::read(port[0], &server_port, sizeof server_port) != sizeof server_port) {
            std::puts("the TLS server did not start");
            return 1;
        }
        ::close(port[0]);
        server_verifier =
            corvexa::tls::PinnedVerifier::create({"127.0.0.1"}, *corvexa::tls::parse_pin_hex(cert.pin_hex()));
    }
    if (stack.ends_with("_ca")) {
        const char* path = std::getenv("SSL_CERT_FILE");
        std::FILE* f = path != nullptr ? std::fopen(path, "rb") : nullptr;
        char buf[4096];
        for (std::size_t got = 0; f != nullptr && (got = std::fread(buf, 1, sizeof buf, f)) > 0;) extra_ca.append(buf, got);
        if (f != nullptr) std::fclose(f);
        if (extra_ca.empty()) {
            std::puts("no certificate to give as extra anchors: SSL_CERT_FILE names none");
            return 1;
        }
    }
    // What the process does before any call: the module's start, and for the historical
    // channels the parse of the built-in roots, kept for the process and no part of a
    // context.
    corvexa::util::install_crypto_provider();
    if (stack.starts_with("orva")) (void)corvexa::util::lasting_pem_certificates(corvexa::grpc::kBuiltinRootsPem);

    const Ran fresh = run_apart(stack, nullptr, false);
    if (!fresh.ok || fresh.outcome != "untouched") {
        std::printf("with nothing refused: %s\n", fresh.line.c_str());
        return 1;
    }
    int refused = 0;
    int built = 0;
    for (unsigned long n = 0;; ++n) {
        const Ran ran = run_apart(stack, &n, mode == "rest");
        if (!ran.ok || ran.fingerprint != fresh.fingerprint) {
            std::printf("allocation %lu refused: %s\n", n,
                        ran.ok ? fmt::format("the TLS library offers {}, not {}", ran.fingerprint, fresh.fingerprint).c_str()
                               : ran.line.c_str());
            return 1;
        }
        if (ran.outcome == "untouched") break;
        (ran.outcome == "refused" ? refused : built) += 1;
    }
    std::printf("refused %d built %d\n", refused, built);
    if (server > 0) {
        ::close(hold[1]);
        while (::waitpid(server, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return 0;
}
