#pragma once
// A throw-away TLS server on loopback for connection tests: a fresh P-256 key and a
// self-signed certificate with chosen validity, served on 127.0.0.1 and (when the host
// has IPv6) on ::1 at the same port. Each accepted connection that completes the
// handshake receives one Ping frame, then the server waits for the client to close.
// A case may shape the server before any handshake (ServerShape).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/test_cert.hpp"

namespace corvexa::kesta::test {

using test_support::TestCert;
using test_support::TestKey;

// Reads exactly n bytes; false when the connection ends first.
inline bool ssl_read_exact(SSL* ssl, std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const int r = SSL_read(ssl, out + got, static_cast<int>(n - got));
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Binds `fd` to 127.0.0.1 on a port the system chooses and listens on it: the port.
inline std::uint16_t listen_on_loopback(int fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0)
        throw std::runtime_error("bind 127.0.0.1");
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// What a case sets before the first handshake: the receive buffer of the listeners, which
// every connection they accept has from its start (a live socket's buffer shrunk later
// drops segments, and the client's sender then backs off for seconds), and the newest
// TLS version spoken.
struct ServerShape {
    int receive_buffer = 0;  // bytes; 0: the system's
    int max_version = 0;     // TLS1_2_VERSION, ...; 0: the newest
};

class TlsTestServer {
public:
    // Runs on the server thread for each connection that completes the handshake.
    using Handler = std::function<void(SSL*)>;

    TlsTestServer(const TestKey& key, const TestCert& cert, Handler handler = {}, ServerShape shape = {})
        : handler_(std::move(handler)) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, cert.cert);
        SSL_CTX_use_PrivateKey(ctx_, key.key);
        if (shape.max_version != 0) SSL_CTX_set_max_proto_version(ctx_, shape.max_version);
        const auto shaped = [&](int fd) {
            if (fd >= 0 && shape.receive_buffer != 0)
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &shape.receive_buffer, sizeof shape.receive_buffer);
            return fd;
        };

        const int v4 = shaped(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        port = listen_on_loopback(v4);
        listeners_.push_back(v4);

        const int v6 = shaped(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        a6.sin6_port = htons(port);
        if (v6 >= 0 && ::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 && ::listen(v6, 8) == 0)
            listeners_.push_back(v6);
        else if (v6 >= 0)
            ::close(v6);

        thread_ = std::thread([this] { serve(); });
    }
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;
    ~TlsTestServer() {
        stop_ = true;
        thread_.join();
        for (int fd : listeners_) ::close(fd);
        SSL_CTX_free(ctx_);
    }

    std::uint16_t port = 0;
    std::atomic<int> handshakes{0};

private:
    void serve() {
        // Clients in these tests often leave before the server writes; a write to a
        // closed socket must fail with EPIPE rather than end the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (!stop_) {
            std::vector<pollfd> fds;
            for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (const pollfd& p : fds) {
                if ((p.revents & POLLIN) == 0) continue;
                const int conn = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn >= 0) handle(conn);
            }
        }
    }

    void handle(int conn) {
        timeval tv{2, 0};
        setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, conn);
        if (SSL_accept(ssl) == 1) {
            ++handshakes;
            if (handler_) {
                handler_(ssl);
            } else {
                const std::uint8_t ping[] = {1, 10, 0};
                SSL_write(ssl, ping, sizeof ping);
                char buf[64];
                while (!stop_ && SSL_read(ssl, buf, sizeof buf) > 0) {
                }
            }
        }
        SSL_free(ssl);
        ::close(conn);
    }

    Handler handler_;
    SSL_CTX* ctx_ = nullptr;
    std::vector<int> listeners_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- floods: a server that keeps the client's socket full, back to back, no pause ----

// What a flood sends. The TLS floods come once the client has sent its first bytes (a
// login's frame), on a TlsTestServer's connection; the plain ones come from a
// PlainFloodServer, which has no key and answers a ClientHello with them.
enum class Flood : std::uint8_t {
    SessionTickets,  // TLS 1.3 NewSessionTickets: records that carry no data
    KeyUpdates,      // TLS 1.3 key updates that ask for no answer
    // One record whose header announces 16 KiB, its body a byte at a time, a byte every
    // 500 us: every read of the client finds a byte and no data for 8 s.
    DribbledRecord,
    HelloRequests,  // plaintext handshake records that a client skips during its handshake
};

// Sends all of `bytes` on a non-blocking socket, waiting for room; false when the client
// went, `done` was set or `until` passed.
inline bool flood_send(int fd, std::span<const std::uint8_t> bytes, const std::atomic<bool>& done,
                       std::chrono::steady_clock::time_point until) {
    while (!bytes.empty()) {
        if (done.load() || std::chrono::steady_clock::now() >= until) return false;
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, 20);
    }
    return true;
}

// Runs the flood `what` on `fd` (a TLS connection's socket, or a plain one for
// HelloRequests and a dribble in place of the server's first flight) until `done`, `until`
// or the client's end; `sent` counts what went (records, or bytes of a dribble).
inline void run_flood(Flood what, int fd, SSL* ssl, const std::atomic<bool>& done,
                      std::chrono::steady_clock::time_point until, std::atomic<std::size_t>& sent) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    const auto open = [&] { return !done.load() && std::chrono::steady_clock::now() < until; };
    switch (what) {
        case Flood::SessionTickets:
        case Flood::KeyUpdates: {
            // Made into memory a batch at a time and sent with one write, so the server spends
            // less on each record than the client does and the socket stays full.
            BIO* made = BIO_new(BIO_s_mem());
            SSL_set0_wbio(ssl, made);  // the socket stays the read side
            std::vector<std::uint8_t> batch;
            while (open()) {
                for (int i = 0; i < 256; ++i) {
                    const bool ok = what == Flood::SessionTickets
                                        ? SSL_new_session_ticket(ssl) == 1
                                        : SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED) == 1;
                    if (!ok || SSL_do_handshake(ssl) != 1) return;
                }
                batch.resize(BIO_ctrl_pending(made));
                if (BIO_read(made, batch.data(), static_cast<int>(batch.size())) != static_cast<int>(batch.size()) ||
                    !flood_send(fd, batch, done, until))
                    return;
                sent += 256;
            }
            return;
        }
        case Flood::DribbledRecord: {
            // Application data after a handshake, a handshake record in place of one.
            const std::uint8_t header[] = {static_cast<std::uint8_t>(ssl != nullptr ? 0x17 : 0x16), 0x03, 0x03, 0x40,
                                           0x00};
            if (!flood_send(fd, header, done, until)) return;
            for (std::size_t i = 0; i < 0x4000 && open(); ++i) {
                const std::uint8_t byte = 0x5a;
                if (!flood_send(fd, std::span(&byte, 1), done, until)) return;
                ++sent;
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            return;
        }
        case Flood::HelloRequests: {
            // A record of one HelloRequest (type 0, empty), a thousand to a send.
            const std::uint8_t record[] = {0x16, 0x03, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
            std::vector<std::uint8_t> burst;
            for (int i = 0; i < 1000; ++i) burst.insert(burst.end(), std::begin(record), std::end(record));
            while (flood_send(fd, burst, done, until)) sent += 1000;
            return;
        }
    }
}

// A TlsTestServer handler that reads the client's first bytes, answers nothing and floods
// it with `what` (a TLS flood).
inline TlsTestServer::Handler flood_after_first_bytes(Flood what, const std::atomic<bool>& done,
                                                       std::atomic<std::size_t>& sent, std::chrono::seconds patience) {
    return [what, &done, &sent, patience](SSL* ssl) {
        std::uint8_t first[1];
        if (SSL_read(ssl, first, sizeof first) <= 0) return;
        run_flood(what, SSL_get_fd(ssl), ssl, done, std::chrono::steady_clock::now() + patience, sent);
    };
}

// A plain TCP server on 127.0.0.1 with no key: each connection it accepts has its
// ClientHello read (what the first read brings) and is flooded with `what` in place of an
// answer, until the server ends or `patience` passes.
class PlainFloodServer {
public:
    PlainFloodServer(Flood what, std::chrono::seconds patience) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        port = listen_on_loopback(listener_);
        thread_ = std::thread([this, what, patience] {
            while (!done_.load()) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                pollfd hello{fd, POLLIN, 0};
                std::uint8_t buf[4096];
                if (::poll(&hello, 1, 2000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0)
                    run_flood(what, fd, nullptr, done_, std::chrono::steady_clock::now() + patience, sent);
                ::close(fd);
            }
        });
    }
    PlainFloodServer(const PlainFloodServer&) = delete;
    PlainFloodServer& operator=(const PlainFloodServer&) = delete;
    ~PlainFloodServer() {
        done_ = true;
        thread_.join();
        ::close(listener_);
    }

    std::uint16_t port = 0;
    std::atomic<std::size_t> sent{0};

private:
    int listener_ = -1;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace corvexa::kesta::test
