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

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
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
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 || ::listen(v4, 8) != 0)
            throw std::runtime_error("bind 127.0.0.1");
        socklen_t len = sizeof a4;
        getsockname(v4, reinterpret_cast<sockaddr*>(&a4), &len);
        port = ntohs(a4.sin_port);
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

}  // namespace corvexa::kesta::test
