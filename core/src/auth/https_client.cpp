#include "https_client.hpp"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "corvexa/util/asio_compat.hpp"
#include "corvexa/util/cancelled.hpp"
#include "corvexa/util/crypto_provider.hpp"
#include "corvexa/util/host_name.hpp"
#include "corvexa/util/timeout.hpp"
#include "corvexa/util/use_op.hpp"
#include "http_reader.hpp"
#include "util/pem_set.hpp"
#include "util/tls_context_failure.hpp"
#include "util/tls_failure.hpp"

namespace corvexa::auth::detail {

namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using Failure = std::unexpected<TransportFailure>;
using Cause = TransportFailure::Cause;
using Attempt = std::expected<HttpResponse, TransportFailure>;
constexpr auto kTuple = util::asio_compat::as_tuple(util::use_op);

constexpr std::size_t kReadBytes = 4096;

struct X509Free {
    void operator()(X509* x) const noexcept { X509_free(x); }
};

std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no certificate found";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

constexpr std::string_view kContextOutOfMemory = "could not allocate the login's TLS context";
constexpr std::string_view kAnchorsOutOfMemory = "could not allocate the certificates of auth.extra_ca_pem";

std::unexpected<Error> tls_context_out_of_memory() {
    ERR_clear_error();
    return fail(Error::OutOfMemory{std::string(kContextOutOfMemory)});
}

// The end of the connection, clean or not (stream_truncated: TLS without its close alert).
bool is_eof(const asio::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

Failure failed(Cause cause, std::string text) { return Failure(TransportFailure{cause, std::move(text)}); }

Failure handshake_out_of_memory(std::string_view host) {
    ERR_clear_error();
    return failed(Cause::OutOfMemory, fmt::format("could not allocate memory for the TLS handshake with {}", host));
}

// An I/O failure of a step after the connection was made; cancellation stays itself.
Failure io_failed(std::string_view step, const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted) return failed(Cause::Cancelled, "request cancelled");
    return failed(Cause::Other, fmt::format("{}: {}", step, ec.message()));
}

// One connection of an attempt: plain TCP, or TLS over it.
struct Connection;
using Connected = std::expected<Connection, TransportFailure>;

struct Connection {
    explicit Connection(const asio::any_io_executor& ex) : socket(ex) {}
    tcp::socket socket;
    std::unique_ptr<TlsStream> tls;

    template <class Buffers>
    asio::awaitable<std::tuple<asio::error_code, std::size_t>> write(const Buffers& b) {
        if (tls) co_return co_await asio::async_write(*tls, b, kTuple);
        co_return co_await asio::async_write(socket, b, kTuple);
    }
    asio::awaitable<std::tuple<asio::error_code, std::size_t>> read_some(asio::mutable_buffer b) {
        if (tls) co_return co_await tls->async_read_some(b, kTuple);
        co_return co_await socket.async_read_some(b, kTuple);
    }
};

}  // namespace

struct TlsConfig::Anchors {
    std::vector<std::unique_ptr<X509, X509Free>> certs;
};

Result<TlsConfig> auth_tls_config(std::string_view extra_ca_pem) {
    // OpenSSL's one-time set-up, made here while the login is being prepared: made first
    // by a context short of memory, it would fail for the rest of the process.
    util::install_crypto_provider();
    if (OPENSSL_init_ssl(0, nullptr) != 1) return tls_context_out_of_memory();
    if (extra_ca_pem.find_first_not_of(" \t\r\n") == std::string_view::npos) return TlsConfig(nullptr);
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(extra_ca_pem.data(), static_cast<int>(std::min<std::size_t>(extra_ca_pem.size(), INT_MAX))),
        &BIO_free);
    auto anchors = std::make_shared<TlsConfig::Anchors>();
    bool short_of_memory = false;
    while (bio) {
        std::unique_ptr<X509, X509Free> cert(util::read_pem_certificate(bio.get(), short_of_memory));
        if (!cert) break;
        anchors->certs.push_back(std::move(cert));
    }
    if (short_of_memory) {
        ERR_clear_error();
        return fail(Error::OutOfMemory{std::string(kAnchorsOutOfMemory)});
    }
    // The reader ends every pass with "no start line"; any other end is a bad anchor, or
    // one it had no memory to read (a queue that says so, or says nothing).
    const unsigned long last = ERR_peek_last_error();
    const bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    if (!bio || anchors->certs.empty() || !clean_end) {
        std::string text;
        if (auto named = util::tls_context_failure(kAnchorsOutOfMemory, text)) return fail(std::move(*named));
        return fail(Error::auth(AuthErrorKind::NetworkError, fmt::format("failed to build TLS trust verifier: {}", text)));
    }
    ERR_clear_error();
    return TlsConfig(std::move(anchors));
}

bool is_transient_network_error(const TransportFailure& f) noexcept {
    return f.cause == Cause::Connect || f.cause == Cause::Timeout;
}

struct SslCtxFree {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

struct HttpsClient::Driver {
    // The context is made by the caller, who checks it: a context OpenSSL could not make
    // is no context at all, and the TLS context's own constructor goes on with none.
    Driver(asio::any_io_executor e, const auvrel::LoginLimits& l, SslCtxPtr&& c)
        : ex(std::move(e)), ssl(c.release()), limits(l) {}

    asio::any_io_executor ex;
    asio::ssl::context ssl;
    auvrel::LoginLimits limits;
    std::string terminal_key;

    util::Task<std::expected<Connection, TransportFailure>> connect(const LoginUrl& url) {
        Connection c(ex);
        std::vector<tcp::endpoint> addrs;
        asio::error_code ec;
        if (const auto ip = asio::ip::make_address(url.host, ec); !ec) {
            addrs.emplace_back(ip, url.port);
        } else {
            tcp::resolver resolver(ex);
            auto [rec, results] = co_await resolver.async_resolve(url.host, std::to_string(url.port), kTuple);
            if (rec == asio::error::operation_aborted) co_return Connected(failed(Cause::Cancelled, "request cancelled"));
            if (rec) co_return Connected(failed(Cause::Connect, fmt::format("could not resolve host {}: {}", url.host, rec.message())));
            for (const auto& r : results) addrs.push_back(r.endpoint());
        }
        asio::error_code last = asio::error::host_not_found;
        bool connected = false;
        for (const auto& a : addrs) {
            asio::error_code ignored;
            c.socket.close(ignored);
            auto [cec] = co_await c.socket.async_connect(a, kTuple);
            if (cec == asio::error::operation_aborted) co_return Connected(failed(Cause::Cancelled, "request cancelled"));
            if (!cec) {
                c.socket.set_option(tcp::no_delay(true), ignored);  // a failure here is harmless
                connected = true;
                break;
            }
            last = cec;
        }
        if (!connected)
            co_return Connected(failed(Cause::Connect, fmt::format("tcp connect to {}:{}: {}", url.host, url.port, last.message())));
        if (url.scheme == "http") co_return std::move(c);

        asio::error_code not_ip;
        (void)asio::ip::make_address(url.host, not_ip);
        const bool is_ip = !not_ip;
        if (!is_ip && !util::is_dns_name(url.host))
            co_return Connected(failed(Cause::Other, fmt::format("invalid server name {} for TLS", url.host)));
        const std::uint64_t made_from = util::openssl_allocations_refused_here();
        try {
            c.tls = std::make_unique<TlsStream>(std::move(c.socket), ssl);
        } catch (const std::system_error&) {  // the stream's engine could not make its SSL or BIOs
            co_return Connected(handshake_out_of_memory(url.host));
        }
        SSL* s = c.tls->native_handle();
        if (is_ip) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), url.host.c_str());
        } else {
            SSL_set_tlsext_host_name(s, url.host.c_str());
            SSL_set1_host(s, url.host.c_str());
        }
        // The handshake's steps run on whichever thread completes its reads: each is counted
        // on its own, so that only this handshake's refusals tell it was short of memory.
        util::HandshakeRefusals refusals;
        if (!refusals.watch(s, made_from)) co_return Connected(handshake_out_of_memory(url.host));
        auto [hec] = co_await c.tls->async_handshake(asio::ssl::stream_base::client, kTuple);
        refusals.unwatch();
        if (hec == asio::error::operation_aborted) co_return Connected(failed(Cause::Cancelled, "request cancelled"));
        if (hec) {
            const long vr = SSL_get_verify_result(s);
            const bool ssl_error = hec.category() == asio::error::get_ssl_category();
            // A certificate that fails verification stays refused however often it is
            // tried; anything else in the handshake is the connection failing.
            switch (util::tls_handshake_fault({vr, refusals.verification(), refusals.steps(),
                                               ssl_error ? static_cast<unsigned long>(hec.value()) : 0})) {
                case util::TlsFault::OutOfMemory: co_return Connected(handshake_out_of_memory(url.host));
                case util::TlsFault::CertificateRefused:
                    co_return Connected(failed(Cause::CertificateRefused,
                                               fmt::format("the login server's certificate was refused: {}",
                                                           X509_verify_cert_error_string(vr))));
                case util::TlsFault::Network:
                case util::TlsFault::Internal: break;
            }
            co_return Connected(failed(Cause::Connect, fmt::format("tls handshake with {}: {}", url.host,
                                                         is_eof(hec) ? "connection closed by peer" : hec.message())));
        }
        co_return std::move(c);
    }

    util::Task<std::expected<HttpResponse, TransportFailure>> exchange(const LoginUrl& url, auvrel::BodyView body) {
        auto connected = co_await util::with_timeout(limits.connect, connect(url));
        if (!connected) {
            if (connected.error().get_if<Error::Timeout>() != nullptr)
                co_return Attempt(failed(Cause::Timeout, fmt::format("connect timed out after {} ms", limits.connect.as_millis_u64())));
            co_return Attempt(failed(Cause::Cancelled, "request cancelled"));
        }
        if (!*connected) co_return Attempt(std::unexpected(std::move(connected->error())));
        Connection& c = **connected;

        const std::string_view bytes = body->bytes();
        const std::string head = fmt::format(
            "POST {} HTTP/1.1\r\nHost: {}\r\nVQ-TERMINAL-KEY: {}\r\nAccept: application/json\r\n"
            "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
            url.target, url.authority, terminal_key, bytes.size());
        const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(bytes.data(), bytes.size())};
        if (auto [ec, n] = co_await c.write(request); ec) co_return Attempt(io_failed("send", ec));
        body.reset();

        // The bytes pass through a wiping buffer: they hold the session identifier.
        HttpResponseReader reader(limits.max_response_bytes);
        util::SecretString in;
        in.resize(kReadBytes);
        for (;;) {
            auto [ec, n] = co_await c.read_some(asio::buffer(in.data(), kReadBytes));
            if (ec && !is_eof(ec)) co_return Attempt(io_failed("receive", ec));
            // A TLS connection that ends without the close alert ends uncleanly; the reader
            // decides what that leaves of the answer.
            const auto state = n == 0 ? reader.finish(ec != asio::ssl::error::stream_truncated)
                                      : reader.feed(in.view().substr(0, n));
            if (state == HttpResponseReader::State::Failed) co_return Attempt(failed(Cause::Other, reader.failure()));
            if (state == HttpResponseReader::State::Done) break;
        }
        HttpResponse r;
        r.status = reader.head().status;
        r.body_complete = reader.body_complete();
        if (r.body_complete) {
            r.body = reader.take_body();
        } else {
            r.body_failure = reader.failure();
        }
        co_return r;
    }
};

Result<HttpsClient> HttpsClient::build(asio::any_io_executor ex, const TlsConfig& tls,
                                       const auvrel::LoginLimits& limits, std::string_view terminal_key) {
    auto refuse = [](std::string_view why) {
        return fail(Error::auth(AuthErrorKind::NetworkError, fmt::format("failed to build HTTP client: {}", why)));
    };
    // OpenSSL's failures, short of memory among them: that is no network error.
    const auto refuse_openssl = [&] {
        std::string text;
        if (auto named = util::tls_context_failure(kContextOutOfMemory, text)) return fail(std::move(*named));
        return refuse(text);
    };
    // A line break in a header value would smuggle further headers into the request.
    if (terminal_key.find_first_of("\r\n") != std::string_view::npos)
        return refuse("the terminal key contains a line break");

    util::install_crypto_provider();
    ERR_clear_error();
    // OpenSSL makes a context without what it could not allocate (a signature algorithm, an
    // anchor file's certificates) and fails nothing: a handshake would then offer a hello
    // short of it, or refuse a sound server. A context made while this thread's
    // allocations were refused is no context.
    const std::uint64_t refused_from = util::openssl_allocations_refused_here();
    SslCtxPtr raw(SSL_CTX_new(TLS_client_method()));
    if (!raw) return refuse_openssl();
    std::shared_ptr<Driver> d;
    try {
        d = std::make_shared<Driver>(std::move(ex), limits, std::move(raw));
    } catch (const std::bad_alloc&) {  // the context is made and checked already: only memory is left to fail
        return tls_context_out_of_memory();
    }
    d->terminal_key = terminal_key;
    SSL_CTX* ctx = d->ssl.native_handle();
    ERR_clear_error();
    // Refused without a word in the queue when the library lacks the version, which is no
    // shortage of memory.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return refuse(openssl_error_text());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    util::count_verification_refusals(ctx);
    static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    if (SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn) != 0) return refuse_openssl();
    // Missing or unreadable locations add nothing; a server no anchor vouches for is then
    // refused at the handshake.
    const TrustLocations where = system_trust_locations();
    for (const auto& f : where.files) {
        if (const auto bundle = util::pem_bundle_file(f)) {
            bundle->add_to(SSL_CTX_get_cert_store(ctx));
        } else {
            SSL_CTX_load_verify_file(ctx, f.c_str());
        }
    }
    for (const auto& dir : where.dirs) SSL_CTX_load_verify_dir(ctx, dir.c_str());
    if (const auto& anchors = tls.extra()) {
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        for (const auto& cert : anchors->certs) X509_STORE_add_cert(store, cert.get());  // duplicates are fine
    }
    ERR_clear_error();
    if (util::openssl_allocations_refused_here() != refused_from) return tls_context_out_of_memory();
    return HttpsClient(std::move(d));
}

asio::awaitable<std::expected<HttpResponse, TransportFailure>> HttpsClient::post(std::string url,
                                                                                auvrel::BodyView body) {
    const std::shared_ptr<Driver> d = driver_;
    const auto parsed = parse_login_url(url);
    if (!parsed) co_return failed(Cause::Other, fmt::format("invalid URL: {}", parsed.error()));
    auto r = co_await util::with_timeout(d->limits.total, d->exchange(*parsed, std::move(body)));
    if (r) co_return std::move(*r);
    if (r.error().get_if<Error::Timeout>() != nullptr)
        co_return failed(Cause::Timeout, fmt::format("request timed out after {} ms", d->limits.total.as_millis_u64()));
    co_return failed(Cause::Cancelled, "request cancelled");
}

}  // namespace corvexa::auth::detail
