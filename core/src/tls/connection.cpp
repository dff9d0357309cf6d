#include "corvexa/tls/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "corvexa/observability/log.hpp"
#include "corvexa/util/crypto_provider.hpp"
#include "corvexa/util/host_name.hpp"
#include "corvexa/util/secret.hpp"

namespace corvexa::tls {
namespace {

constexpr std::size_t kWriteGather = 16 * 1024;
// The most plaintext one TLS record carries, so one SSL_write of at most this is one record.
constexpr std::size_t kMaxRecord = 16 * 1024;
// One read of ciphertext from the socket: a whole record of the most plaintext, with its
// header and what its protection adds.
constexpr std::size_t kReceiveChunk = kMaxRecord + 5 + 256;
// The longest a duplex stream's waiting bytes go without a look at what the server took.
constexpr std::chrono::milliseconds kProgressLook{100};
using util::kStopSlice;
constexpr std::string_view kStopped = "aborted: client shutting down";

Error refused(std::string message) { return Error::stream(StreamErrorKind::ConnectionRefused, std::move(message)); }

// The oldest queued OpenSSL error as text, or `fallback` when the queue is empty.
std::string openssl_error_text(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

std::expected<void, IoError> set_timeout(int fd, int option, Duration d) {
    if (d.is_zero()) return std::unexpected(IoError{IoErrorKind::InvalidInput, 0, "cannot set a 0 duration timeout"});
    timeval tv{};
    tv.tv_sec = d.secs > static_cast<std::uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<time_t>(d.secs);
    tv.tv_usec = static_cast<suseconds_t>(d.nanos / 1000);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
}

std::expected<void, IoError> set_int_option(int fd, int level, int option, int value) {
    if (setsockopt(fd, level, option, &value, sizeof value) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
}

// The socket's O_NONBLOCK flag set or cleared.
std::expected<void, IoError> set_nonblocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0)
        return std::unexpected(IoError::from_errno(errno));
    return {};
}

int clamp_to_int(std::uint64_t v) noexcept { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

std::expected<void, IoError> arm_keepalive(int fd, const KeepaliveSettings& k) {
    if (auto r = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1); !r) return r;
    if (auto r = set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, std::max(1, clamp_to_int(k.idle.secs))); !r) return r;
    if (auto r = set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, std::max(1, clamp_to_int(k.interval.secs))); !r)
        return r;
    return set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, std::max(1, clamp_to_int(k.retries)));
}

bool is_ip_literal(const std::string& host) noexcept {
    in6_addr buf{};
    return inet_pton(AF_INET, host.c_str(), &buf) == 1 || inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

// TCP connect bounded by the deadline and ended early by `stop` (a host that
// drops the connection request would otherwise hold a stopped call until the deadline);
// the socket is blocking again on return.
std::expected<void, IoError> connect_by(int fd, const sockaddr* addr, socklen_t len,
                                        std::chrono::steady_clock::time_point deadline, const util::Stop& stop) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(IoError::from_errno(errno));
    if (::connect(fd, addr, len) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(IoError::from_errno(errno));
        while (true) {
            if (stop.requested()) return std::unexpected(IoError{IoErrorKind::Interrupted, 0, std::string(kStopped)});
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::unexpected(IoError{IoErrorKind::TimedOut, 0, "connection timed out"});
            pollfd p{fd, POLLOUT, 0};
            const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kStopSlice).count()));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(IoError::from_errno(errno));
            if (n == 0) continue;
            int err = 0;
            socklen_t err_len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return std::unexpected(IoError::from_errno(errno));
            if (err != 0) return std::unexpected(IoError::from_errno(err));
            break;
        }
    }
    if (fcntl(fd, F_SETFL, flags) < 0) return std::unexpected(IoError::from_errno(errno));
    return {};
}


}  // namespace

// What the certificate callback needs: the verifier and the name being connected to;
// the callback leaves the refusal here for the handshake error.
struct VerifyState {
    const PinnedVerifier* verifier = nullptr;
    std::string server_name;
    std::optional<PinnedVerifier::Failure> failure;
};

// OpenSSL runs over two memory BIOs: ciphertext read from the socket is written into the
// one it reads, and everything it writes (records of SSL_write, what a read must send, such
// as a key update's answer or an alert, the close message, the handshake's flights) is
// moved from the other into `out`, which only this stream hands to the socket. An SSL_write
// therefore always completes, nothing is ever held half written inside OpenSSL, and a read
// never waits for a write.
struct TlsStream::Impl {
    using Clock = std::chrono::steady_clock;

    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* in = nullptr;   // ciphertext from the socket, for OpenSSL; owned by `ssl`
    BIO* made = nullptr;  // ciphertext OpenSSL made, until moved to `out`; owned by `ssl`
    VerifyState verify;
    // May hold a login payload: wiped before release.
    std::vector<std::uint8_t, util::WipingAllocator<std::uint8_t>> pending;
    // Where each write() into `pending` ended, in order: a record ends there when it can.
    std::vector<std::size_t> ends;
    std::size_t encrypted = 0;  // bytes of `pending` made into records
    // Ciphertext for the socket, in the order OpenSSL made it; the first `out_sent` bytes
    // have left. Plaintext is made into records only while less than a record waits here.
    std::vector<std::uint8_t> out;
    std::size_t out_sent = 0;
    std::array<std::uint8_t, kReceiveChunk> received{};
    Duration write_timeout;    // the longest a flush waits without progress
    Duration send_slice;       // the socket's send time-out: one wait of a flush
    std::optional<util::Stop> write_stop;
    std::optional<Clock::time_point> closing;  // begin_close's bound
    std::atomic<std::int64_t>* write_progress = nullptr;  // report_write_progress's cell

    // Non-blocking, for the loop that serves both ways (set_duplex).
    bool duplex = false;
    // What was taken when last looked at: the bytes the socket accepted, and the socket's
    // queue of bytes the server has not acknowledged.
    std::uint64_t socket_took = 0;
    std::uint64_t took_seen = 0;
    int unacked = -1;
    // The last instant something was taken, or when bytes began to wait.
    Clock::time_point progress_at{};

    std::size_t out_waiting() const noexcept { return out.size() - out_sent; }
    std::size_t unsent() const noexcept { return pending.size() - encrypted + out_waiting(); }

    // The next record's bytes from `encrypted`: up to the last write() end that fits in one
    // record, or one record's worth when no end does.
    std::size_t next_record() const noexcept {
        const std::size_t limit = std::min(pending.size(), encrypted + kMaxRecord);
        const auto past = std::upper_bound(ends.begin(), ends.end(), limit);
        if (past != ends.begin() && *std::prev(past) > encrypted) return *std::prev(past) - encrypted;
        return limit - encrypted;
    }
    // Whether the records made so far end where a write() ended: nothing of the next one
    // has been made into a record then.
    bool at_write_end() const noexcept {
        return encrypted == 0 || std::binary_search(ends.begin(), ends.end(), encrypted);
    }
    void discard_pending() noexcept {
        util::secure_wipe(pending.data(), pending.size());
        pending.clear();
        ends.clear();
        encrypted = 0;
    }
    void discard_output() noexcept {
        discard_pending();
        out.clear();
        out_sent = 0;
    }
    // Lets go of the plaintext already made into records, once it is much, so a buffer
    // that never empties whole does not grow. It is cut at a write() end only, so that
    // `encrypted` of 0 still means that no write() has begun.
    void compact() noexcept {
        const auto past = std::upper_bound(ends.begin(), ends.end(), encrypted);
        if (past == ends.begin()) return;
        const std::size_t cut = *std::prev(past);
        if (cut < kMaxRecord || cut < pending.size() / 2) return;
        util::secure_wipe(pending.data(), cut);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(cut));
        ends.erase(ends.begin(), past);
        for (std::size_t& e : ends) e -= cut;
        encrypted -= cut;
    }

    // Moves what OpenSSL made into `out`: the bytes moved, or none when there was no memory
    // for them, which leaves them where they were.
    std::optional<std::size_t> collect() noexcept {
        const std::size_t n = BIO_ctrl_pending(made);
        if (n == 0) return 0;
        if (unsent() == 0) progress_at = Clock::now();
        if (out_sent != 0) {
            out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_sent));
            out_sent = 0;
        }
        const std::size_t at = out.size();
        try {
            out.resize(at + n);
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
        const int got = BIO_read(made, out.data() + at, static_cast<int>(n));
        out.resize(at + static_cast<std::size_t>(std::max(got, 0)));
        return out.size() - at;
    }
    static IoError no_memory() { return IoError{IoErrorKind::OutOfMemory, 0, "no memory for TLS output"}; }

    enum class Step : std::uint8_t { Done, Blocked, Failed };

    // Hands the socket what waits in `out`, until all of it has left, the socket would
    // block (at once with `dont_wait`, else after its send time-out) or the connection
    // fails (`error` then says how).
    Step send_out(bool dont_wait, IoError& error) {
        while (out_sent < out.size()) {
            const ssize_t n = ::send(fd, out.data() + out_sent, out.size() - out_sent,
                                     MSG_NOSIGNAL | (dont_wait ? MSG_DONTWAIT : 0));
            if (n > 0) {
                out_sent += static_cast<std::size_t>(n);
                socket_took += static_cast<std::uint64_t>(n);
                continue;
            }
            const int err = n < 0 ? errno : EAGAIN;
            if (err == EINTR) continue;
            error = IoError::from_errno(err);
            return err == EAGAIN ? Step::Blocked : Step::Failed;
        }
        out.clear();
        out_sent = 0;
        return Step::Done;
    }

    // Makes gathered plaintext into records while less than a record waits encrypted,
    // and hands the socket what it takes, until every byte has left, the socket would
    // block or the connection fails.
    Step write_out(IoError& error) {
        while (true) {
            while (encrypted < pending.size() && out_waiting() < kMaxRecord) {
                ERR_clear_error();
                errno = 0;
                std::size_t written = 0;
                const int ret = SSL_write_ex(ssl, pending.data() + encrypted, next_record(), &written);
                // Over memory BIOs only a broken session fails a write: none waits.
                if (ret != 1) {
                    error = error_of(code_of(ret));
                    return Step::Failed;
                }
                encrypted += written;
                if (!collect()) {
                    error = no_memory();
                    return Step::Failed;
                }
            }
            if (out_waiting() == 0) return Step::Done;
            if (const Step sent = send_out(duplex, error); sent != Step::Done) return sent;
            if (encrypted == pending.size()) return Step::Done;
        }
    }

    // Hands the socket what a read made OpenSSL send, behind what waits already, as far as
    // it takes it now; the rest leaves with the next send. A failure here is the next
    // read's or send's to report.
    void pass_on_replies() noexcept {
        const auto moved = collect();
        if (moved && *moved == 0) return;
        IoError ignored;
        (void)send_out(true, ignored);
    }

    // One read of ciphertext from the socket into OpenSSL's input: waiting for the receive
    // time-out on a blocking socket unless `dont_wait`, never on a duplex one. The end of
    // the input is passed on to OpenSSL as such.
    std::expected<void, IoError> receive(bool dont_wait) {
        const ssize_t n = ::recv(fd, received.data(), received.size(), dont_wait ? MSG_DONTWAIT : 0);
        if (n > 0) {
            if (BIO_write(in, received.data(), static_cast<int>(n)) != static_cast<int>(n))
                return std::unexpected(IoError{IoErrorKind::OutOfMemory, 0, "no memory for TLS input"});
            return {};
        }
        if (n == 0) {
            BIO_set_mem_eof_return(in, 0);
            return {};
        }
        // A signal ends the wait, as the receive time-out does.
        return std::unexpected(IoError::from_errno(errno == EINTR ? EAGAIN : errno));
    }

    // Whether the socket or the server took anything since the last look: the count of
    // bytes the socket accepted grew, or the socket's queue of bytes the server has not
    // acknowledged shrank. A server that reads slowly shows in the second even while the
    // socket has no room for another byte; one that reads nothing in neither.
    bool note_progress(Clock::time_point now) noexcept {
        bool moved = socket_took != took_seen;
        took_seen = socket_took;
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) == 0) {
            if (unacked >= 0 && queued < unacked) moved = true;
            unacked = queued;
        }
        if (moved) {
            progress_at = now;
            if (write_progress != nullptr)
                write_progress->store(now.time_since_epoch().count(), std::memory_order_relaxed);
        }
        return moved;
    }

    // Waits at most one send slice for the socket to take more; only a non-blocking socket
    // needs it, a blocking one waited in send() itself.
    void wait_for_room() const noexcept {
        if (!duplex) return;
        const auto ms = std::max<std::uint64_t>(1, std::min<std::uint64_t>(send_slice.as_millis_u64(), kStopSlice.count()));
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, static_cast<int>(ms));
    }

    // Hands the socket what waits in `out` until `deadline`, waiting in poll; false when
    // the time ran out or the connection broke first.
    bool send_until(Clock::time_point deadline) noexcept {
        while (true) {
            IoError e;
            const Step step = send_out(true, e);
            if (step != Step::Blocked) return step == Step::Done;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX))) < 0 && errno != EINTR)
                return false;
        }
    }

    std::expected<void, IoError> set_send_timeout(Duration d) {
        if (auto r = set_timeout(fd, SO_SNDTIMEO, d); !r) return r;
        send_slice = d;
        return {};
    }

    IoError write_timed_out() const {
        return IoError{IoErrorKind::TimedOut, 0,
                       fmt::format("write timed out: the server took nothing for {} ms", write_timeout.as_millis_u64())};
    }

    // The handshake, its whole exchange held to `limit` (a server that trickles its answer
    // a byte at a time cannot stretch it, as it could each socket read time-out) and ended
    // by `stop` within a poll slice. The socket's own reads and writes never wait here; the
    // flights leave whole before the handshake counts as done.
    struct HandshakeEnd {
        bool done = false;
        std::optional<std::string> why;  // the wait's or the socket's failure; none: OpenSSL's
        bool by_stop = false;
    };
    HandshakeEnd handshake(Duration limit, const util::Stop& stop) {
        const auto deadline = Clock::now() + limit.to_chrono();
        bool finished = false;
        while (true) {
            int code = SSL_ERROR_NONE;
            if (!finished) {
                ERR_clear_error();
                errno = 0;
                const int ret = SSL_connect(ssl);
                code = ret == 1 ? SSL_ERROR_NONE : code_of(ret);
                finished = ret == 1;
            }
            if (!collect()) return {false, no_memory().display()};
            IoError e;
            const Step sent = send_out(true, e);
            // An alert OpenSSL made for its failure went out as far as the socket took it.
            if (!finished && code != SSL_ERROR_WANT_READ) return {false, std::nullopt};
            if (sent == Step::Failed) return {false, e.display()};
            if (finished && sent == Step::Done) return {true, std::nullopt};
            bool wait = sent == Step::Blocked;
            if (!finished) {
                auto r = receive(true);
                if (!r && r.error().kind != IoErrorKind::WouldBlock) return {false, r.error().display()};
                wait = !r;
            }
            if (!wait) continue;
            if (stop.requested()) return {false, std::string(kStopped), true};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return {false, fmt::format("not finished within {} ms", limit.as_millis_u64())};
            pollfd p{fd, static_cast<short>((finished ? 0 : POLLIN) | (out_waiting() > 0 ? POLLOUT : 0)), 0};
            // A signal ends the handshake, as it ends a blocking read: Ctrl-C stops a connect.
            if (::poll(&p, 1, static_cast<int>(std::min(left, kStopSlice).count())) < 0)
                return {false, IoError::from_errno(errno).display()};
        }
    }

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (ssl != nullptr) SSL_free(ssl);
        if (ctx != nullptr) SSL_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
    }

    // SSL_get_error of a failed OpenSSL call, errno left as the call left it.
    int code_of(int ret) const noexcept {
        const int saved_errno = errno;
        const int code = SSL_get_error(ssl, ret);
        errno = saved_errno;
        return code;
    }
    // The I/O error of a failed SSL_read_ex / SSL_write_ex, from its code_of(); never
    // one that asks to wait, which OpenSSL over memory BIOs gives a read only for more
    // input, and a write never.
    IoError error_of(int code) {
        const int saved_errno = errno;
        switch (code) {
            case SSL_ERROR_SYSCALL:
                if (saved_errno != 0 && ERR_peek_error() == 0) return IoError::from_errno(saved_errno);
                ERR_clear_error();
                return IoError{IoErrorKind::UnexpectedEof, 0, "peer closed connection without sending TLS close_notify"};
            case SSL_ERROR_SSL: {
                const unsigned long e = ERR_peek_error();
                if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                    ERR_clear_error();
                    return IoError{IoErrorKind::UnexpectedEof, 0,
                                   "peer closed connection without sending TLS close_notify"};
                }
                return IoError{IoErrorKind::InvalidData, 0, openssl_error_text("TLS protocol error")};
            }
            default: ERR_clear_error(); return IoError{IoErrorKind::Other, 0, fmt::format("TLS error code {}", code)};
        }
    }
};

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::~TlsStream() = default;

std::expected<std::size_t, IoError> TlsStream::read(std::span<std::uint8_t> buf) {
    if (buf.empty()) return 0;
    Impl& s = *impl_;
    while (true) {
        ERR_clear_error();
        errno = 0;
        std::size_t n = 0;
        const int ret = SSL_read_ex(s.ssl, buf.data(), buf.size(), &n);
        const int code = ret == 1 ? SSL_ERROR_NONE : s.code_of(ret);
        // The failure is read off OpenSSL before what the read made it send (an alert for
        // that failure among it) goes out.
        std::optional<IoError> failed;
        if (code != SSL_ERROR_NONE && code != SSL_ERROR_ZERO_RETURN && code != SSL_ERROR_WANT_READ)
            failed = s.error_of(code);
        s.pass_on_replies();
        if (failed) return std::unexpected(std::move(*failed));
        if (ret == 1) return n;
        if (code == SSL_ERROR_ZERO_RETURN) return 0;
        // OpenSSL holds no whole record: more ciphertext, or the socket's WouldBlock.
        if (auto r = s.receive(false); !r) return std::unexpected(std::move(r.error()));
    }
}

std::expected<std::size_t, IoError> TlsStream::write(std::span<const std::uint8_t> bytes) {
    Impl& s = *impl_;
    if (s.unsent() == 0) s.progress_at = std::chrono::steady_clock::now();
    s.pending.insert(s.pending.end(), bytes.begin(), bytes.end());
    s.ends.push_back(s.pending.size());
    // A duplex stream's loop sends when the socket has room; a blocking one sends here
    // once enough gathered.
    if (!s.duplex && s.pending.size() - s.encrypted >= kWriteGather) {
        if (auto r = flush(); !r) return std::unexpected(std::move(r.error()));
    }
    return bytes.size();
}

std::expected<void, IoError> TlsStream::flush() {
    using Clock = std::chrono::steady_clock;
    Impl& s = *impl_;
    if (s.unsent() == 0) {
        s.discard_pending();
        return {};
    }
    s.progress_at = Clock::now();
    (void)s.note_progress(s.progress_at);
    while (true) {
        IoError e;
        const auto step = s.write_out(e);
        if (step == Impl::Step::Done) break;
        const auto now = Clock::now();
        if (step == Impl::Step::Blocked) {
            (void)s.note_progress(now);
            if (!s.closing && s.write_stop && s.write_stop->requested())
                return std::unexpected(IoError{IoErrorKind::Other, 0, "write stopped: client shutting down"});
            // A close waits to its bound; a write waits in slices, while the server takes
            // something within the write time-out, when it has a stop to look at or waits on
            // a non-blocking socket (a blocking one waited the whole time-out in send()).
            const bool again = s.closing ? now < *s.closing
                                         : (s.write_stop || s.duplex) && now - s.progress_at < s.write_timeout.to_chrono();
            if (again) {
                s.wait_for_room();
                continue;
            }
            // The socket's own time-out (or ours, over its slices) ran out: said as such,
            // not as the EAGAIN it comes back as.
            if (!s.closing) e = s.write_timed_out();
        }
        s.discard_output();
        return std::unexpected(std::move(e));
    }
    (void)s.note_progress(Clock::now());
    s.discard_pending();
    return {};
}

std::expected<void, IoError> TlsStream::send_some() {
    using Clock = std::chrono::steady_clock;
    Impl& s = *impl_;
    if (!s.duplex) return flush();
    if (s.unsent() == 0) {
        s.discard_pending();
        return {};
    }
    IoError e;
    const auto step = s.write_out(e);
    const auto now = Clock::now();
    (void)s.note_progress(now);
    if (step == Impl::Step::Done) {
        s.discard_pending();
        return {};
    }
    if (step == Impl::Step::Failed) {
        s.discard_output();
        return std::unexpected(std::move(e));
    }
    if (now - s.progress_at >= s.write_timeout.to_chrono()) {
        s.discard_output();
        return std::unexpected(s.write_timed_out());
    }
    s.compact();
    return {};
}

std::expected<void, IoError> TlsStream::set_duplex() {
    Impl& s = *impl_;
    if (s.duplex) return {};
    if (auto r = set_nonblocking(s.fd, true); !r) return r;
    s.duplex = true;
    return {};
}

int TlsStream::poll_fd() const noexcept { return impl_->duplex ? impl_->fd : -1; }

std::uint8_t TlsStream::poll_interest() const noexcept {
    return impl_->unsent() > 0 ? kReadable | kWritable : kReadable;
}

std::size_t TlsStream::unsent() const noexcept { return impl_->unsent(); }

ByteStream::TimePoint TlsStream::send_check_at() const noexcept {
    const Impl& s = *impl_;
    if (s.unsent() == 0) return TimePoint::max();
    // Often enough that a server taking a little at a time is seen to take it well inside
    // any bound that judges it, and that the write time-out is judged on time.
    const auto look = std::clamp<std::chrono::steady_clock::duration>(s.write_timeout.to_chrono() / 8,
                                                                      std::chrono::milliseconds(1), kProgressLook);
    return std::min(std::chrono::steady_clock::now() + look, s.progress_at + s.write_timeout.to_chrono());
}

bool TlsStream::begin_close(Duration bound) noexcept {
    Impl& s = *impl_;
    s.closing = std::chrono::steady_clock::now() + bound.to_chrono();
    const Duration slice = Duration::from_millis(kStopSlice.count());
    if (!bound.is_zero()) (void)s.set_send_timeout(std::min(bound, slice));
    // Keeps the plaintext up to the end of the write() that has begun to be made into
    // records; the records made already go out whole whatever their share of it, since
    // OpenSSL counted them (a record left out would break every one after it).
    const std::size_t keep =
        s.at_write_end() ? s.encrypted : *std::upper_bound(s.ends.begin(), s.ends.end(), s.encrypted);
    util::secure_wipe(s.pending.data() + keep, s.pending.size() - keep);
    s.pending.resize(keep);
    s.ends.erase(std::upper_bound(s.ends.begin(), s.ends.end(), keep), s.ends.end());
    return flush().has_value();
}

void TlsStream::abandon() noexcept {
    impl_->discard_output();
    const linger reset{1, 0};
    (void)setsockopt(impl_->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

std::expected<void, IoError> TlsStream::set_write_stop(util::Stop stop, Duration slice) {
    if (auto r = impl_->set_send_timeout(slice); !r) return r;
    impl_->write_stop.emplace(std::move(stop));
    return {};
}

void TlsStream::report_write_progress(std::atomic<std::int64_t>& cell) noexcept { impl_->write_progress = &cell; }

std::expected<void, IoError> TlsStream::set_read_timeout(Duration d) { return set_timeout(impl_->fd, SO_RCVTIMEO, d); }

void TlsStream::shutdown() noexcept {
    Impl& s = *impl_;
    ERR_clear_error();
    (void)SSL_shutdown(s.ssl);
    ERR_clear_error();
    s.pass_on_replies();
    ::shutdown(s.fd, SHUT_RDWR);
}

void TlsStream::close_gracefully(Duration linger) noexcept {
    using Clock = std::chrono::steady_clock;
    Impl& s = *impl_;
    const auto deadline = Clock::now() + linger.to_chrono();
    const int fd = s.fd;
    // The close message follows the records made before it, all of them within the linger,
    // so a peer that reads nothing cannot hold it past the bound.
    ERR_clear_error();
    (void)SSL_shutdown(s.ssl);
    ERR_clear_error();
    (void)s.collect();
    (void)s.send_until(deadline);
    ::shutdown(fd, SHUT_WR);
    std::array<std::uint8_t, 16384> discard;
    while (true) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, INT_MAX)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        const ssize_t got = ::recv(fd, discard.data(), discard.size(), MSG_DONTWAIT);
        if (got > 0 || (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))) continue;
        return;  // 0: the peer closed; an error: it reset, and nothing is left to protect
    }
}

config::HostList order_hosts(const config::HostList& hosts, std::optional<std::size_t> preferred) {
    if (!preferred || *preferred >= hosts.size()) return hosts;
    config::HostList out;
    out.reserve(hosts.size());
    out.push_back(hosts[*preferred]);
    for (std::size_t i = 0; i < hosts.size(); ++i)
        if (i != *preferred) out.push_back(hosts[i]);
    return out;
}

namespace {

std::unexpected<ConnectFailure> other(Error e) {
    return std::unexpected(ConnectFailure{ConnectFailureKind::Other, std::move(e)});
}

int verify_callback(X509_STORE_CTX* store, void* arg) {
    auto* state = static_cast<VerifyState*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    unsigned char* der = nullptr;
    const int len = leaf != nullptr ? i2d_X509(leaf, &der) : -1;
    auto verdict = state->verifier->verify_server_cert(
        len > 0 ? std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)) : std::span<const std::uint8_t>(),
        state->server_name);
    OPENSSL_free(der);
    if (verdict) return 1;
    state->failure = std::move(verdict.error());
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// What `text` names: getaddrinfo's answer, numeric only when `numeric`; appended to `out`.
int append_addresses(const std::string& text, const std::string& port, bool numeric, std::vector<Address>& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (numeric) hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const int gai = getaddrinfo(text.c_str(), port.c_str(), &hints, &found);
    if (gai != 0) return gai;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address address;
        std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
        address.length = a->ai_addrlen;
        out.push_back(address);
    }
    return 0;
}

// Every address of the host, in the resolver's order.
Result<std::vector<Address>> resolve(const std::string& host, std::uint16_t port, const ConnectOptions& options) {
    const std::string address = fmt::format("{}:{}", host, port);
    const std::string port_text = std::to_string(port);
    std::vector<Address> out;
    int gai = 0;
    if (options.resolve == nullptr) {
        gai = append_addresses(host, port_text, false, out);
    } else {
        for (const std::string& literal : options.resolve(host))
            if (gai = append_addresses(literal, port_text, true, out); gai != 0) break;
    }
    if (gai != 0)
        return fail(refused(fmt::format("DNS resolution failed for '{}': {}", address,
                                       gai == EAI_SYSTEM ? IoError::from_errno(errno).display() : gai_strerror(gai))));
    if (out.empty()) return fail(refused(fmt::format("DNS resolution returned no addresses for '{}'", address)));
    return out;
}

// A socket connected to the first of `addresses` that accepts, each tried while
// `timeout` from the call has not passed; else the last address's failure. A host whose first
// address is unreachable (an IPv6 route that is down, `localhost` on ::1 with the server
// on 127.0.0.1 alone) is still reached on the next one.
std::expected<int, IoError> connect_any(const std::vector<Address>& addresses, Duration timeout,
                                       const util::Stop& stop) {
    const auto deadline = std::chrono::steady_clock::now() + timeout.to_chrono();
    IoError last{IoErrorKind::TimedOut, 0, "connection timed out"};
    for (const Address& a : addresses) {
        if (&a != &addresses.front() && std::chrono::steady_clock::now() >= deadline) break;
        const auto* sa = reinterpret_cast<const sockaddr*>(&a.storage);
        const int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last = IoError::from_errno(errno);
            continue;
        }
        auto r = connect_by(fd, sa, a.length, deadline, stop);
        if (r) return fd;
        ::close(fd);
        last = std::move(r.error());
        if (stop.requested()) break;
    }
    return std::unexpected(std::move(last));
}

std::expected<Connection, ConnectFailure> try_connect(const std::string& host, std::uint16_t port,
                                                      Duration connect_timeout, Duration read_timeout,
                                                      Duration write_timeout, const ConnectOptions& options,
                                                      const PinnedVerifier& verifier) {
    const std::string address = fmt::format("{}:{}", host, port);
    log::debug(options.log_target, fmt::format("attempting {} connection", options.service), {{"server", address}});

    auto addresses = resolve(host, port, options);
    if (!addresses) return other(std::move(addresses.error()));

    auto fd = connect_any(*addresses, connect_timeout, options.stop);
    if (!fd) return other(Error::io(std::move(fd.error())));
    auto impl = std::make_unique<TlsStream::Impl>();
    impl->fd = *fd;
    if (auto r = set_int_option(impl->fd, IPPROTO_TCP, TCP_NODELAY, 1); !r)
        return other(Error::io(std::move(r.error())));
    if (options.keepalive) {
        if (auto r = arm_keepalive(impl->fd, *options.keepalive); !r)
            log::warn(options.log_target,
                      fmt::format("failed to arm TCP keepalive on {} socket; relying on application-level timeouts only",
                                  options.service),
                      {{"error", r.error().display()}});
    }
    if (auto r = set_timeout(impl->fd, SO_RCVTIMEO, read_timeout); !r) return other(Error::io(std::move(r.error())));
    if (auto r = impl->set_send_timeout(write_timeout); !r) return other(Error::io(std::move(r.error())));
    impl->write_timeout = write_timeout;

    const bool ip = is_ip_literal(host);
    if (!ip) {
        if (!util::is_dns_name(host))
            return other(refused(fmt::format("invalid TLS server name '{}': invalid dns name", host)));
    }

    ERR_clear_error();
    impl->ctx = SSL_CTX_new(TLS_client_method());
    if (impl->ctx == nullptr)
        return other(Error(Error::Tls{TlsError{openssl_error_text("cannot create TLS context")}}));
    if (SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION) != 1)
        return other(Error(Error::Tls{TlsError{openssl_error_text("TLS 1.2 and 1.3 not available")}}));
    impl->verify = VerifyState{&verifier, host, std::nullopt};
    SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(impl->ctx, &verify_callback, &impl->verify);

    // No renegotiation (a server's request is refused) and no compression, as the
    // historical transport has it.
    SSL_CTX_set_options(impl->ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);

    impl->ssl = SSL_new(impl->ctx);
    if (impl->ssl != nullptr) {
        impl->in = BIO_new(BIO_s_mem());
        impl->made = BIO_new(BIO_s_mem());
    }
    if (impl->in == nullptr || impl->made == nullptr) {
        BIO_free(impl->in);
        BIO_free(impl->made);
        impl->in = impl->made = nullptr;
    } else {
        // An empty input is "more to come" until the socket's input ends.
        BIO_set_mem_eof_return(impl->in, -1);
        SSL_set_bio(impl->ssl, impl->in, impl->made);
    }
    if (impl->ssl == nullptr || impl->in == nullptr || (!ip && SSL_set_tlsext_host_name(impl->ssl, host.c_str()) != 1))
        return other(refused(fmt::format("TLS setup for {} failed: {}", address, openssl_error_text("no memory"))));

    const TlsStream::Impl::HandshakeEnd handshake = impl->handshake(read_timeout, options.stop);
    // A stopped handshake is the stop, as a stopped connect is, not a refusal by the host.
    if (handshake.by_stop)
        return other(Error::io(IoError{IoErrorKind::Interrupted, 0,
                                       fmt::format("TLS handshake with {} {}", address, *handshake.why)}));
    if (!handshake.done) {
        if (impl->verify.failure) {
            // The server is not the one pinned: a TLS error, which no reconnect retries.
            ERR_clear_error();
            return std::unexpected(ConnectFailure{
                ConnectFailureKind::CertificateRefused,
                Error::Tls{TlsError{fmt::format("TLS handshake with {} failed: {}", address, impl->verify.failure->text)}}});
        }
        const std::string why =
            handshake.why ? *handshake.why : openssl_error_text("unexpected end of file during handshake");
        return other(refused(fmt::format("TLS handshake with {} failed: {}", address, why)));
    }

    log::info(options.log_target, fmt::format("{} connected", options.service), {{"server", address}});
    return Connection{std::make_unique<TlsStream>(std::move(impl)), address};
}

}  // namespace

std::expected<Connection, ConnectFailure> connect_to_server(const std::string& host, std::uint16_t port,
                                                            Duration connect_timeout, Duration read_timeout,
                                                            Duration write_timeout, const ConnectOptions& options,
                                                            const PinnedVerifier& verifier) {
    util::install_crypto_provider();
    auto attempt = try_connect(host, port, connect_timeout, read_timeout, write_timeout, options, verifier);
    if (!attempt) {
        // A stop is what the caller asked for, not a failure of the host.
        const auto level = options.stop.requested() ? log::Level::Debug : log::Level::Warn;
        log::event(level, options.log_target,
                  fmt::format("{} {}", options.service, options.stop.requested() ? "connection stopped" : "connection failed"),
                  {{"server", fmt::format("{}:{}", host, port)}, {"error", attempt.error().error.display()}});
    }
    return attempt;
}

}  // namespace corvexa::tls
