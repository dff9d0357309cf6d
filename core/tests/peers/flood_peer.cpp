// flood_peer: a loopback server for tests that keeps a client's socket full of what a
// client reads and never gets an answer from, back to back and without pacing.
//
//   flood_peer --flood KIND [--cert PEM --key PEM] [--framing kesta|flatfile|bytes]
//              [--frames N] [--answer K:HEX]... [--prefix HEX] [--filler HEX]
//              [--record-bytes N] [--relay-first PORT]
//
// Every connection is served on a thread of its own. Before it floods, a TLS connection
// completes its handshake and reads the client's first N frames (default 1; with framing
// "bytes" a frame is whatever one read returns), sending the bytes of an `--answer K:HEX`
// once it has read K of them. Then, until the client leaves or 15 s pass:
//   tickets:N     records of N NewSessionTickets each (TLS 1.3; 800 fill a record)
//   key-updates   records of one key update each, which asks for no answer
//   dribble       the plaintext HEX of --prefix once, then records of the --filler's bytes,
//                 each record's ciphertext written to the socket a byte at a time; with
//                 --record-bytes N a record holds the next N bytes of the filler instead,
//                 which runs on across records
//   hello         no TLS: once the ClientHello came, plaintext handshake records that each
//                 hold a HelloRequest, which a client skips during its handshake
// These two are sealed here, not by OpenSSL, in bursts: each record costs the client more
// than it costs this server, so the client's socket stays full. What the client sends
// during a flood is never read.
// With --relay-first the first connection is instead relayed, byte for byte, to
// 127.0.0.1:PORT, until either side ends it.
//
// Stdout carries exactly "PORT <port>". The process ends at EOF of its stdin.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// A flood that no client ends still ends, so that a test that failed leaves nothing behind.
constexpr auto kPatience = std::chrono::seconds(15);

struct Options {
    std::string flood;
    std::size_t tickets = 1;
    std::string cert, key;
    std::string framing = "bytes";
    std::size_t frames = 1;
    std::vector<std::pair<std::size_t, Bytes>> answers;
    Bytes prefix, filler{0};
    std::size_t record_bytes = 0;  // 0: the whole filler
    int relay_port = 0;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "flood_peer: %s\n", why);
    std::exit(2);
}

Bytes from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) usage("odd hex length");
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) usage("an option lacks its value");
        const std::string_view value = argv[++i];
        if (arg == "--flood") {
            o.flood = value.substr(0, value.find(':'));
            if (o.flood == "tickets" && value.find(':') != std::string_view::npos)
                o.tickets = std::stoul(std::string(value.substr(value.find(':') + 1)));
        } else if (arg == "--cert") {
            o.cert = value;
        } else if (arg == "--key") {
            o.key = value;
        } else if (arg == "--framing") {
            o.framing = value;
        } else if (arg == "--frames") {
            o.frames = std::stoul(std::string(value));
        } else if (arg == "--answer") {
            const auto colon = value.find(':');
            if (colon == std::string_view::npos) usage("--answer takes K:HEX");
            o.answers.emplace_back(std::stoul(std::string(value.substr(0, colon))), from_hex(value.substr(colon + 1)));
        } else if (arg == "--prefix") {
            o.prefix = from_hex(value);
        } else if (arg == "--filler") {
            o.filler = from_hex(value);
        } else if (arg == "--record-bytes") {
            o.record_bytes = std::stoul(std::string(value));
            if (o.record_bytes == 0) usage("--record-bytes takes N > 0");
        } else if (arg == "--relay-first") {
            o.relay_port = std::stoi(std::string(value));
        } else {
            usage("unknown option");
        }
    }
    if (o.flood != "tickets" && o.flood != "key-updates" && o.flood != "dribble" && o.flood != "hello")
        usage("--flood takes tickets:N, key-updates, dribble or hello");
    if (o.flood != "hello" && (o.cert.empty() || o.key.empty())) usage("a TLS flood needs --cert and --key");
    if (o.filler.empty()) usage("an empty --filler");
    return o;
}

bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The client's frames: reads them off the plaintext one SSL_read at a time.
class FrameCounter {
public:
    explicit FrameCounter(std::string framing) : framing_(std::move(framing)) {}

    // Counts whole frames in what was read; returns how many completed.
    std::size_t feed(const std::uint8_t* p, std::size_t n) {
        if (framing_ == "bytes") return n > 0 ? 1 : 0;
        held_.insert(held_.end(), p, p + n);
        std::size_t done = 0;
        while (true) {
            const std::size_t header = framing_ == "kesta" ? 2 : 14;
            if (held_.size() < header) break;
            const std::size_t len = framing_ == "kesta"
                                        ? held_[0]
                                        : (std::size_t{held_[0]} << 24 | std::size_t{held_[1]} << 16 |
                                           std::size_t{held_[2]} << 8 | std::size_t{held_[3]});
            if (held_.size() < header + len) break;
            held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(header + len));
            ++done;
        }
        return done;
    }

private:
    std::string framing_;
    Bytes held_;
};

// The server's application traffic secret of each connection, as the key log gives it.
thread_local std::string t_server_secret;

void keep_secret(const SSL*, const char* line) {
    constexpr std::string_view kLabel = "SERVER_TRAFFIC_SECRET_0 ";
    const std::string_view l = line;
    if (l.starts_with(kLabel)) t_server_secret = std::string(l.substr(l.rfind(' ') + 1));
}

// HKDF-Expand-Label of TLS 1.3 over SHA-256.
Bytes expand_label(const Bytes& secret, std::string_view label, std::size_t length) {
    Bytes info{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
               static_cast<std::uint8_t>(6 + label.size())};
    for (const char c : std::string_view("tls13 ")) info.push_back(static_cast<std::uint8_t>(c));
    for (const char c : label) info.push_back(static_cast<std::uint8_t>(c));
    info.push_back(0);
    Bytes out(length);
    EVP_PKEY_CTX* k = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    std::size_t n = length;
    const bool ok = EVP_PKEY_derive_init(k) == 1 && EVP_PKEY_CTX_set_hkdf_mode(k, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY) == 1 &&
                    EVP_PKEY_CTX_set_hkdf_md(k, EVP_sha256()) == 1 &&
                    EVP_PKEY_CTX_set1_hkdf_key(k, secret.data(), static_cast<int>(secret.size())) == 1 &&
                    EVP_PKEY_CTX_add1_hkdf_info(k, info.data(), static_cast<int>(info.size())) == 1 &&
                    EVP_PKEY_derive(k, out.data(), &n) == 1;
    EVP_PKEY_CTX_free(k);
    if (!ok) usage("HKDF failed");
    return out;
}

// Seals TLS 1.3 records (TLS_AES_128_GCM_SHA256) with the server's traffic keys, in step
// with the records OpenSSL sent on the connection before: the floods whose records cost
// the client more than they cost this server, so that its socket never runs empty.
class Sealer {
public:
    Sealer(Bytes secret, std::uint64_t sequence) : secret_(std::move(secret)), sequence_(sequence) { derive(); }
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;
    ~Sealer() { EVP_CIPHER_CTX_free(ctx_); }

    // Appends one record of `inner` content with `plain` to `out`.
    void seal(const Bytes& plain, std::uint8_t inner, Bytes& out) {
        const std::size_t len = plain.size() + 1 + 16;
        const std::uint8_t header[5] = {0x17, 0x03, 0x03, static_cast<std::uint8_t>(len >> 8),
                                        static_cast<std::uint8_t>(len)};
        std::uint8_t nonce[12];
        std::memcpy(nonce, iv_.data(), 12);
        for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
        ++sequence_;
        const std::size_t at = out.size();
        out.insert(out.end(), header, header + 5);
        out.resize(at + 5 + len);
        int n = 0;
        EVP_EncryptInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, key_.data(), nonce);
        EVP_EncryptUpdate(ctx_, nullptr, &n, header, 5);
        std::uint8_t* body = out.data() + at + 5;
        EVP_EncryptUpdate(ctx_, body, &n, plain.data(), static_cast<int>(plain.size()));
        EVP_EncryptUpdate(ctx_, body + plain.size(), &n, &inner, 1);
        EVP_EncryptFinal_ex(ctx_, body + plain.size() + 1, &n);
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, body + plain.size() + 1);
    }

    // The next traffic secret, after a KeyUpdate this side sent.
    void update() {
        secret_ = expand_label(secret_, "traffic upd", 32);
        sequence_ = 0;
        derive();
    }

private:
    void derive() {
        key_ = expand_label(secret_, "key", 16);
        iv_ = expand_label(secret_, "iv", 12);
    }

    Bytes secret_, key_, iv_;
    std::uint64_t sequence_;
    EVP_CIPHER_CTX* ctx_ = EVP_CIPHER_CTX_new();
};

// N NewSessionTickets of one byte each, in one handshake message stream.
Bytes tickets(std::size_t n) {
    const std::uint8_t one[] = {0x04, 0x00, 0x00, 0x0e,  // NewSessionTicket, 14 bytes
                                0x00, 0x00, 0x1c, 0x20,  // lifetime: 7200 s
                                0x01, 0x02, 0x03, 0x04,  // age add
                                0x00,                    // nonce: none
                                0x00, 0x01, 0x2a,        // the ticket: one byte
                                0x00, 0x00};             // no extensions
    Bytes out;
    for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), one, one + sizeof one);
    return out;
}

void flood_tls(SSL* ssl, const Options& o, std::uint64_t sent_records, Clock::time_point until) {
    const int fd = SSL_get_fd(ssl);
    if (o.flood == "dribble") {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!o.prefix.empty() && SSL_write(ssl, o.prefix.data(), static_cast<int>(o.prefix.size())) <= 0) return;
        // From here the records are sealed into memory, and their bytes leave one by one.
        BIO* sealed = BIO_new(BIO_s_mem());
        SSL_set0_wbio(ssl, sealed);
        Bytes record(o.record_bytes == 0 ? o.filler.size() : o.record_bytes);
        std::size_t at = 0;
        while (Clock::now() < until) {
            for (std::uint8_t& c : record) {
                c = o.filler[at];
                at = (at + 1) % o.filler.size();
            }
            if (SSL_write(ssl, record.data(), static_cast<int>(record.size())) <= 0) return;
            std::uint8_t byte = 0;
            while (BIO_read(sealed, &byte, 1) == 1)
                if (!send_all(fd, &byte, 1)) return;
        }
        return;
    }
    if (t_server_secret.empty()) usage("no traffic secret in the key log");
    Sealer sealer(from_hex(t_server_secret), sent_records);
    // A KeyUpdate that asks for none back.
    const Bytes key_update{0x18, 0x00, 0x00, 0x01, 0x00};
    const Bytes ticket_batch = tickets(o.tickets);
    Bytes burst;
    while (Clock::now() < until) {
        burst.clear();
        for (int i = 0; i < 64; ++i) {
            if (o.flood == "tickets") {
                sealer.seal(ticket_batch, 0x16, burst);
            } else {
                sealer.seal(key_update, 0x16, burst);
                sealer.update();
            }
        }
        if (!send_all(fd, burst.data(), burst.size())) return;
    }
}

void serve_tls(SSL_CTX* ctx, int conn, const Options& o) {
    const auto until = Clock::now() + kPatience;
    timeval tv{static_cast<time_t>(kPatience.count()), 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, conn);
    if (SSL_accept(ssl) == 1) {
        FrameCounter counter(o.framing);
        std::size_t read = 0, answered = 0;
        std::array<std::uint8_t, 4096> buf{};
        bool ready = true;
        while (read < o.frames) {
            const int r = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
            if (r <= 0) {
                ready = false;
                break;
            }
            read += counter.feed(buf.data(), static_cast<std::size_t>(r));
            while (answered < o.answers.size() && o.answers[answered].first <= read) {
                const Bytes& a = o.answers[answered++].second;
                if (SSL_write(ssl, a.data(), static_cast<int>(a.size())) <= 0) ready = false;
            }
        }
        if (ready) flood_tls(ssl, o, answered, until);
    }
    SSL_free(ssl);
}

void serve_hello(int conn) {
    const auto until = Clock::now() + kPatience;
    std::array<std::uint8_t, 4096> hello{};
    if (::recv(conn, hello.data(), hello.size(), 0) <= 0) return;
    // A record header (handshake, TLS 1.2) and a HelloRequest: type 0, length 0.
    constexpr std::array<std::uint8_t, 9> kRecord{0x16, 0x03, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
    Bytes burst;
    for (int i = 0; i < 512; ++i) burst.insert(burst.end(), kRecord.begin(), kRecord.end());
    while (Clock::now() < until && send_all(conn, burst.data(), burst.size())) {
    }
}

void relay(int client, int port) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::array<pollfd, 2> fds{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
        std::array<std::uint8_t, 65536> buf{};
        bool open = true;
        while (open && ::poll(fds.data(), fds.size(), -1) > 0) {
            for (std::size_t i = 0; i < 2 && open; ++i) {
                if (fds[i].revents == 0) continue;
                const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
                open = n > 0 && send_all(fds[1 - i].fd, buf.data(), static_cast<std::size_t>(n));
            }
        }
    }
    ::close(server);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = nullptr;
    if (o.flood != "hello") {
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        // Tickets are sent only when asked for: the handshake's own are none.
        SSL_CTX_set_num_tickets(ctx, 0);
        // The records the floods seal themselves are of this suite, with the key log's secret.
        SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
        SSL_CTX_set_keylog_callback(ctx, keep_secret);
        if (SSL_CTX_use_certificate_chain_file(ctx, o.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, o.key.c_str(), SSL_FILETYPE_PEM) != 1)
            usage("cannot load the certificate or key");
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        usage("cannot listen on 127.0.0.1");
    std::printf("PORT %u\n", static_cast<unsigned>(ntohs(a.sin_port)));
    std::fflush(stdout);
    // The test's end, or its process's, closes our stdin.
    std::thread([] {
        char c = 0;
        while (::read(0, &c, 1) > 0) {
        }
        std::_Exit(0);
    }).detach();
    std::atomic<bool> relayed{o.relay_port == 0};
    while (true) {
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        const bool relay_this = !relayed.exchange(true);
        std::thread([=, &o] {
            if (relay_this)
                relay(conn, o.relay_port);
            else if (o.flood == "hello")
                serve_hello(conn);
            else
                serve_tls(ctx, conn, o);
            ::close(conn);
        }).detach();
    }
}
