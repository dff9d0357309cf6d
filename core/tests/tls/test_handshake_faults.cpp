// A failed TLS handshake is told as what it failed of, from its own evidence: the login, the
// historical channels and the live stream alike, while another thread is refused memory.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/https_client.hpp"
#include "corvexa/grpc/channel.hpp"
#include "corvexa/grpc/tls.hpp"
#include "corvexa/tls/connection.hpp"
#include "corvexa/tls/pinning.hpp"
#include "corvexa/util/crypto_provider.hpp"
#include "support/test_cert.hpp"
#include "util/tls_failure.hpp"

namespace handshake_faults {

using namespace corvexa;
using test_support::TestCert;
using test_support::TestKey;

// The library's allocator goes in before the test makes the TLS library allocate (a test's
// first step); false when it could not, because something earlier in this process had the
// TLS library allocate first. ctest runs each test in a process of its own, where it always
// goes in. Not made at static initialisation: that would install it in every test of the
// binary, those that check the first install among them.
bool library_allocator_in() {
    util::install_crypto_provider();
    return util::detail::refuse_openssl_allocations_here(false);
}
constexpr const char* kAllocatorNotIn =
    "the TLS library allocated before the library's allocator could go in: run this test in a process of its own";

// Every TLS library allocation of the calling thread refused while it lives.
class RefusedHere {
public:
    RefusedHere() { installed_ = util::detail::refuse_openssl_allocations_here(true); }
    ~RefusedHere() { util::detail::refuse_openssl_allocations_here(false); }
    RefusedHere(const RefusedHere&) = delete;
    RefusedHere& operator=(const RefusedHere&) = delete;
    bool installed() const { return installed_; }

private:
    bool installed_ = false;
};

// One allocation refused to the calling thread; whether the library's allocator refused it.
bool refuse_one_here() {
    const RefusedHere refused;
    void* p = OPENSSL_malloc(64);
    OPENSSL_free(p);
    return refused.installed() && p == nullptr;
}

enum class Answer { WrongCertificate, Reset, Alert };

// A loopback server for one connection, on a thread of its own. Once the client's hello is
// there (the client's handshake then waits for the answer) it has one of its own thread's
// allocations refused, and then answers as `how` says: with a certificate the client does
// not trust, with a reset, or with a fatal alert.
class OneServer {
public:
    OneServer(Answer how, const TestKey& key, const TestCert& cert) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        thread_ = std::thread([this, how, &key, &cert] { serve(how, key, cert); });
    }
    ~OneServer() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    OneServer(const OneServer&) = delete;
    OneServer& operator=(const OneServer&) = delete;

    std::uint16_t port = 0;
    std::atomic<bool> refused_meanwhile{false};

private:
    void serve(Answer how, const TestKey& key, const TestCert& cert) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10'000) == 1) refused_meanwhile = refuse_one_here();
        switch (how) {
            case Answer::Reset: {
                const linger hard{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                break;
            }
            case Answer::Alert: {
                char hello[4096];
                (void)!::recv(fd, hello, sizeof hello, 0);
                static constexpr unsigned char kHandshakeFailure[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
                (void)!::send(fd, kHandshakeFailure, sizeof kHandshakeFailure, MSG_NOSIGNAL);
                ::shutdown(fd, SHUT_WR);
                while (::poll(&p, 1, 5'000) == 1 && ::recv(fd, hello, sizeof hello, 0) > 0) {
                }
                break;
            }
            case Answer::WrongCertificate: {
                SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
                SSL_CTX_use_certificate(ctx, cert.cert);
                SSL_CTX_use_PrivateKey(ctx, key.key);
                SSL* s = SSL_new(ctx);
                SSL_set_fd(s, fd);
                (void)SSL_accept(s);  // ends at the client's alert
                SSL_free(s);
                SSL_CTX_free(ctx);
                ERR_clear_error();
                break;
            }
        }
        ::close(fd);
    }

    int listener_ = -1;
    std::thread thread_;
};

// What a stack told of its failed handshake.
enum class Told { Memory, Certificate, Network, Succeeded };

const char* name(Told t) {
    switch (t) {
        case Told::Memory: return "memory";
        case Told::Certificate: return "a refused certificate";
        case Told::Network: return "the network";
        case Told::Succeeded: return "success";
    }
    return "?";
}

struct Outcome {
    Told told;
    std::string text;
};

// An io_context run by three threads, so that the steps of a coroutine's handshake move
// between them as completions come.
class Loop {
public:
    Loop() : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Loop() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    template <class T>
    T run(asio::awaitable<T> a) {
        // use_future needs a default-constructible result.
        auto wrap = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(a); };
        return std::move(*asio::co_spawn(asio::make_strand(io_), wrap(std::move(a)), asio::use_future).get());
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

Outcome login(std::uint16_t port, const TestCert&) {
    Loop loop;
    const auto tls = auth::detail::auth_tls_config("");
    if (!tls) return {Told::Succeeded, "no TLS configuration: " + tls.error().display()};
    auto client = auth::detail::HttpsClient::build(loop.executor(), *tls, {}, "key");
    if (!client) return {Told::Succeeded, "no client: " + client.error().display()};
    // The handshake fails in every row, before the body is wanted.
    const auto r = loop.run([](auth::detail::HttpsClient& c, std::string url)
                                -> asio::awaitable<std::expected<auth::detail::HttpResponse, auth::detail::TransportFailure>> {
        co_return co_await c.post(std::move(url), nullptr);
    }(*client, fmt::format("https://127.0.0.1:{}/login", port)));
    if (r) return {Told::Succeeded, ""};
    using Cause = auth::detail::TransportFailure::Cause;
    const Told told = r.error().cause == Cause::OutOfMemory          ? Told::Memory
                      : r.error().cause == Cause::CertificateRefused ? Told::Certificate
                                                                     : Told::Network;
    return {told, r.error().text};
}

Outcome orva(std::uint16_t port, const TestCert&) {
    Loop loop;
    auto tls = grpc::build_tls_config("");
    if (!tls) return {Told::Succeeded, "no TLS configuration: " + tls.error().display()};
    auto ch = loop.run(grpc::Channel::connect(
        loop.executor(), grpc::Channel::Options{"127.0.0.1", port, *tls, grpc::ChannelTuning{}, Duration::from_secs(5),
                                                4 * 1024 * 1024, nullptr}));
    if (ch) return {Told::Succeeded, ""};
    const std::string text = ch.error().display();
    if (std::holds_alternative<grpc::ChannelError::OutOfMemory>(ch.error().v) ||
        text.find("could not allocate memory") != std::string::npos)
        return {Told::Memory, text};
    return {text.find("certificate") != std::string::npos ? Told::Certificate : Told::Network, text};
}

Outcome pinned(std::uint16_t port, const TestCert&) {
    // The pin is another key's: the server's certificate is not the one pinned.
    const TestKey other_key;
    const TestCert other(other_key, -60, 3600);
    const auto verifier = tls::PinnedVerifier::create({"127.0.0.1"}, *tls::parse_pin_hex(other.pin_hex()));
    const auto limit = Duration::from_secs(5);
    const tls::ConnectOptions options{"corvexa::test", "test", util::Stop::never(), std::nullopt, nullptr};
    const auto c = tls::connect_to_server("127.0.0.1", port, limit, limit, limit, options, *verifier);
    if (c) return {Told::Succeeded, ""};
    const std::string text = c.error().error.display();
    if (c.error().kind == tls::ConnectFailureKind::CertificateRefused) return {Told::Certificate, text};
    return {c.error().error.is<Error::OutOfMemory>() ? Told::Memory : Told::Network, text};
}

TEST(HandshakeFaults, EachStackTellsTheFaultItMetWhileAnotherThreadIsShortOfMemory) {
    if (!library_allocator_in()) GTEST_SKIP() << kAllocatorNotIn;
    ASSERT_TRUE(refuse_one_here()) << "the library's allocator is not the TLS library's";
    const struct {
        const char* name;
        Outcome (*connect)(std::uint16_t, const TestCert&);
    } stacks[] = {{"login", &login}, {"orva", &orva}, {"pinned", &pinned}};
    const struct {
        Answer answer;
        Told told;
    } rows[] = {
        {Answer::WrongCertificate, Told::Certificate},
        {Answer::Reset, Told::Network},
        {Answer::Alert, Told::Network},
    };
    const TestKey key;
    const TestCert cert(key, -60, 3600, "127.0.0.1");
    for (const auto& stack : stacks) {
        for (const auto& row : rows) {
            SCOPED_TRACE(fmt::format("{}, answer {}", stack.name, static_cast<int>(row.answer)));
            const OneServer server(row.answer, key, cert);
            ASSERT_NE(server.port, 0);
            const Outcome o = stack.connect(server.port, cert);
            EXPECT_TRUE(server.refused_meanwhile) << "the server's thread was not refused while the client waited";
            EXPECT_EQ(name(o.told), std::string(name(row.told))) << o.text;
            EXPECT_EQ(o.text.find("could not allocate"), std::string::npos) << o.text;
        }
    }
}

// A client and a server over a pair of memory BIOs, whose steps a test runs on threads of
// its choosing.
struct Pair {
    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    SSL* client = nullptr;
    SSL* server = nullptr;

    Pair(const TestKey& key, const TestCert& cert) {
        // The client's verification, inside its step, has another thread refused memory and
        // accepts the certificate.
        util::count_verification_refusals(client_ctx);
        SSL_CTX_set_verify(client_ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) {
            std::thread([] { EXPECT_TRUE(refuse_one_here()); }).join();
            return 1;
        });
        SSL_CTX_use_certificate(server_ctx, cert.cert);
        SSL_CTX_use_PrivateKey(server_ctx, key.key);
        client = SSL_new(client_ctx);
        server = SSL_new(server_ctx);
        BIO* c = nullptr;
        BIO* s = nullptr;
        BIO_new_bio_pair(&c, 0, &s, 0);
        SSL_set_bio(client, c, c);
        SSL_set_bio(server, s, s);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
    }
    ~Pair() {
        SSL_free(client);
        SSL_free(server);
        SSL_CTX_free(client_ctx);
        SSL_CTX_free(server_ctx);
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
};

// One client step on a thread of its own, with its allocations refused when `short_of_memory`.
int client_step(SSL* client, bool short_of_memory) {
    int r = 0;
    std::thread([&] {
        std::optional<RefusedHere> refused;
        if (short_of_memory) refused.emplace();
        r = SSL_do_handshake(client);
        ERR_clear_error();
    }).join();
    return r;
}

TEST(HandshakeRefusals, CountTheHandshakesOwnStepsOnWhicheverThreadEachRuns) {
    if (!library_allocator_in()) GTEST_SKIP() << kAllocatorNotIn;
    const TestKey key;
    const TestCert cert(key, -60, 3600);
    for (const bool short_in_step : {false, true}) {
        SCOPED_TRACE(short_in_step ? "the last step short of memory" : "no step short of memory");
        const std::uint64_t made_from = util::openssl_allocations_refused_here();
        Pair p(key, cert);
        util::HandshakeRefusals refusals;
        ASSERT_TRUE(refusals.watch(p.client, made_from));
        EXPECT_EQ(client_step(p.client, false), -1);  // the hello goes out
        // The thread that ran a step, and another, are refused between the steps; another
        // thread during the verification.
        ASSERT_TRUE(refuse_one_here());
        std::thread([] { EXPECT_TRUE(refuse_one_here()); }).join();
        (void)SSL_do_handshake(p.server);
        const int last = client_step(p.client, short_in_step);
        refusals.unwatch();
        EXPECT_EQ(refusals.steps() != 0, short_in_step) << refusals.steps();
        EXPECT_EQ(refusals.verification(), 0u);
        if (!short_in_step) {
            EXPECT_EQ(last, 1);
        }
    }
}

TEST(TlsHandshakeFault, JudgesTheVerificationFirstThenMemoryByTheHandshakesOwnEvidence) {
    const unsigned long malloc_failure = ERR_PACK(ERR_LIB_SSL, 0, ERR_R_MALLOC_FAILURE);
    const unsigned long alert = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE);
    const unsigned long internal = ERR_PACK(ERR_LIB_SSL, 0, ERR_R_INTERNAL_ERROR);
    const struct {
        const char* name;
        util::TlsEvidence evidence;
        util::TlsFault fault;
    } rows[] = {
        {"a refused certificate", {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 0, 0, 0}, util::TlsFault::CertificateRefused},
        {"a verification out of memory", {X509_V_ERR_OUT_OF_MEM, 0, 0, 0}, util::TlsFault::OutOfMemory},
        {"a verification after a refusal of its handshake", {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 1, 1, 0}, util::TlsFault::OutOfMemory},
        {"a refused certificate, short of memory after its verification", {X509_V_ERR_CERT_HAS_EXPIRED, 0, 2, 0},
         util::TlsFault::CertificateRefused},
        {"a step short of memory", {X509_V_OK, 0, 1, alert}, util::TlsFault::OutOfMemory},
        {"a queue that says memory", {X509_V_OK, 0, 0, malloc_failure}, util::TlsFault::OutOfMemory},
        {"the peer's alert", {X509_V_OK, 0, 0, alert}, util::TlsFault::Network},
        {"an end without a word", {X509_V_OK, 0, 0, 0}, util::TlsFault::Network},
        {"the library's own fault", {X509_V_OK, 0, 0, internal}, util::TlsFault::Internal},
    };
    for (const auto& row : rows) {
        ERR_clear_error();
        EXPECT_EQ(static_cast<int>(util::tls_handshake_fault(row.evidence)), static_cast<int>(row.fault)) << row.name;
    }
}

}  // namespace handshake_faults
