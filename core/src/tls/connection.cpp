#include "corvexa/tls/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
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

// Writes on a socket whose peer has gone raise SIGPIPE, which would end the process.
// While alive, SIGPIPE is blocked on this thread; one raised meanwhile is consumed.
class SigpipeGuard {
public:
    SigpipeGuard() noexcept {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        blocked_ = pthread_sigmask(SIG_BLOCK, &block, &old_) == 0;
    }
    ~SigpipeGuard() {
        if (!blocked_) return;
        if (!was_pending_) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe, nullptr, &zero) == -1 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t old_{};
    bool was_pending_ = false;
    bool blocked_ = false;
};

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


// The handshake on the socket made non-blocking for it, so that the whole exchange is held
// to `limit` (a server that trickles its answer a byte at a time cannot stretch it, as it
// could each socket read time-out) and `stop` ends it within a poll slice. The
// socket is blocking again when SSL_connect gave its answer; `stopped` says why the wait
// ended it instead, and `by_stop` whether that was `stop`.
struct HandshakeEnd {
    int ret = -1;
    std::optional<std::string> stopped;
    bool by_stop = false;
};

HandshakeEnd handshake_within(SSL* ssl, int fd, Duration limit, const util::Stop& stop) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit.to_chrono();
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return {-1, IoError::from_errno(errno).display()};
    while (true) {
        ERR_clear_error();
        errno = 0;
        const int ret = SSL_connect(ssl);
        const int code = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, ret);
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
            const int saved_errno = errno;
            if (fcntl(fd, F_SETFL, flags) < 0) return {-1, IoError::from_errno(errno).display()};
            errno = saved_errno;
            return {ret, std::nullopt};
        }
        if (stop.requested()) return {-1, std::string(kStopped), true};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return {-1, fmt::format("not finished within {} ms", limit.as_millis_u64())};
        pollfd p{fd, static_cast<short>(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        // A signal ends the handshake, as it ends a blocking read: Ctrl-C stops a connect.
        if (::poll(&p, 1, static_cast<int>(std::min(left, kStopSlice).count())) < 0)
            return {-1, IoError::from_errno(errno).display()};
    }
}

}  // namespace

// What the certificate callback needs: the verifier and the name being connected to;
// the callback leaves the refusal here for the handshake error.
struct VerifyState {
    const PinnedVerifier* verifier = nullptr;
    std::string server_name;
    std::optional<PinnedVerifier::Failure> failure;
};

struct TlsStream::Impl {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    VerifyState verify;
    // May hold a login payload: wiped before release.
    std::vector<std::uint8_t, util::WipingAllocator<std::uint8_t>> pending;
    // Where each write() into `pending` ended, in order: a record ends there when it can.
    std::vector<std::size_t> ends;
    std::size_t sent = 0;      // bytes of `pending` that have left
    std::size_t owed = 0;      // a record begun at `sent`: OpenSSL must be given it again
    Duration write_timeout;    // the longest a flush waits without progress
    Duration send_slice;       // the socket's send time-out: one wait of a flush
    std::optional<util::Stop> write_stop;
    std::optional<std::chrono::steady_clock::time_point> closing;  // begin_close's bound
    std::atomic<std::int64_t>* write_progress = nullptr;  // report_write_progress's cell

    // Non-blocking, for the loop that serves both ways (set_duplex).
    bool duplex = false;
    bool read_wants_write = false;   // the last SSL_read wanted the socket writable
    bool write_wants_read = false;   // the last SSL_write wanted it readable
    // What was taken when last looked at: OpenSSL's count of bytes the socket accepted,
    // and the socket's queue of bytes the server has not acknowledged.
    std::uint64_t socket_took = 0;
    int unacked = -1;
    // The last instant something was taken, or when bytes began to wait.
    std::chrono::steady_clock::time_point progress_at{};

    // The next record's bytes from `sent`: up to the last write() end that fits in one
    // record, or one record's worth when no end does.
    std::size_t next_record() const noexcept {
        const std::size_t limit = std::min(pending.size(), sent + kMaxRecord);
        const auto past = std::upper_bound(ends.begin(), ends.end(), limit);
        if (past != ends.begin() && *std::prev(past) > sent) return *std::prev(past) - sent;
        return limit - sent;
    }
    void discard_pending() noexcept {
        util::secure_wipe(pending.data(), pending.size());
        pending.clear();
        ends.clear();
        sent = 0;
        owed = 0;
        write_wants_read = false;
    }
    // Lets go of the bytes that have left, once they are many, so a buffer that never
    // empties whole does not grow. A record OpenSSL began keeps its bytes (they move, which
    // SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER allows).
    void compact() noexcept {
        if (sent < kMaxRecord || sent < pending.size() / 2) return;
        util::secure_wipe(pending.data(), sent);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(sent));
        const auto gone = std::upper_bound(ends.begin(), ends.end(), sent);
        ends.erase(ends.begin(), gone);
        for (std::size_t& e : ends) e -= sent;
        sent = 0;
    }

    // Whether the socket or the server took anything since the last look: the count of
    // bytes OpenSSL handed the socket grew, or the socket's queue of bytes the server has
    // not acknowledged shrank. A server that reads slowly shows in the second even while
    // the socket has no room for another byte; one that reads nothing in neither.
    bool note_progress(std::chrono::steady_clock::time_point now) noexcept {
        bool moved = false;
        if (BIO* bio = SSL_get_wbio(ssl); bio != nullptr) {
            const std::uint64_t took = BIO_number_written(bio);
            moved = took != socket_took;
            socket_took = took;
        }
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

    enum class Step : std::uint8_t { Done, Blocked, Failed };
    // Hands OpenSSL records until every gathered byte has left, the socket would block, or
    // the connection fails (`error` then says how).
    Step write_records(IoError& error) {
        while (sent < pending.size()) {
            // A record OpenSSL began is given to it again as it was, as it requires.
            const std::size_t len = owed != 0 ? owed : next_record();
            ERR_clear_error();
            errno = 0;
            std::size_t written = 0;
            const int ret = SSL_write_ex(ssl, pending.data() + sent, len, &written);
            if (ret == 1) {
                sent += written;
                owed = 0;
                write_wants_read = false;
                continue;
            }
            const int code = code_of(ret);
            error = error_of(code);
            if (error.kind == IoErrorKind::WouldBlock || error.kind == IoErrorKind::TimedOut) {
                owed = len;
                write_wants_read = code == SSL_ERROR_WANT_READ;
                return Step::Blocked;
            }
            return Step::Failed;
        }
        return Step::Done;
    }

    // Waits at most one send slice for the socket to take more (or, for a record that
    // needs an answer first, to be readable); only a non-blocking socket needs it, a
    // blocking one waited in SSL_write itself.
    void wait_for_room() const noexcept {
        if (!duplex) return;
        const auto ms = std::max<std::uint64_t>(1, std::min<std::uint64_t>(send_slice.as_millis_u64(), kStopSlice.count()));
        pollfd p{fd, static_cast<short>(write_wants_read ? POLLIN : POLLOUT), 0};
        (void)::poll(&p, 1, static_cast<int>(ms));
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

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (ssl != nullptr) SSL_free(ssl);
        if (ctx != nullptr) SSL_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
    }

    // SSL_get_error of a failed SSL_read_ex / SSL_write_ex, errno left as the call left it.
    int code_of(int ret) const noexcept {
        const int saved_errno = errno;
        const int code = SSL_get_error(ssl, ret);
        errno = saved_errno;
        return code;
    }
    // The I/O error of such a call, from its code_of().
    IoError error_of(int code) {
        const int saved_errno = errno;
        switch (code) {
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
                ERR_clear_error();
                if (saved_errno == EAGAIN || saved_errno == ETIMEDOUT) return IoError::from_errno(saved_errno);
                return IoError::from_errno(EAGAIN);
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
    s.read_wants_write = false;
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int ret = SSL_read_ex(s.ssl, buf.data(), buf.size(), &n);
    if (ret == 1) return n;
    const int code = s.code_of(ret);
    if (code == SSL_ERROR_ZERO_RETURN) return 0;
    // A read that must write first (a key update's answer behind a full socket) waits for
    // room, not for input.
    s.read_wants_write = code == SSL_ERROR_WANT_WRITE;
    return std::unexpected(s.error_of(code));
}

std::expected<std::size_t, IoError> TlsStream::write(std::span<const std::uint8_t> bytes) {
    Impl& s = *impl_;
    if (s.sent == s.pending.size()) s.progress_at = std::chrono::steady_clock::now();
    s.pending.insert(s.pending.end(), bytes.begin(), bytes.end());
    s.ends.push_back(s.pending.size());
    // A duplex stream's loop sends when the socket has room; a blocking one sends here
    // once enough gathered.
    if (!s.duplex && s.pending.size() >= kWriteGather) {
        if (auto r = flush(); !r) return std::unexpected(std::move(r.error()));
    }
    return bytes.size();
}

std::expected<void, IoError> TlsStream::flush() {
    using Clock = std::chrono::steady_clock;
    Impl& s = *impl_;
    if (s.pending.empty()) return {};
    SigpipeGuard guard;
    s.progress_at = Clock::now();
    (void)s.note_progress(s.progress_at);
    while (true) {
        IoError e;
        const auto step = s.write_records(e);
        if (step == Impl::Step::Done) break;
        const auto now = Clock::now();
        if (step == Impl::Step::Blocked) {
            (void)s.note_progress(now);
            if (!s.closing && s.write_stop && s.write_stop->requested())
                return std::unexpected(IoError{IoErrorKind::Other, 0, "write stopped: client shutting down"});
            // A close waits to its bound; a write waits in slices, while the server takes
            // something within the write time-out, when it has a stop to look at or waits on
            // a non-blocking socket (a blocking one waited the whole time-out in SSL_write).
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
        s.discard_pending();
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
    if (s.sent == s.pending.size()) {
        s.discard_pending();
        return {};
    }
    SigpipeGuard guard;
    IoError e;
    const auto step = s.write_records(e);
    const auto now = Clock::now();
    (void)s.note_progress(now);
    if (step == Impl::Step::Done) {
        s.discard_pending();
        return {};
    }
    if (step == Impl::Step::Failed) {
        s.discard_pending();
        return std::unexpected(std::move(e));
    }
    if (now - s.progress_at >= s.write_timeout.to_chrono()) {
        s.discard_pending();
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
    const Impl& s = *impl_;
    std::uint8_t interest = s.read_wants_write ? kWritable : kReadable;
    if (s.sent < s.pending.size()) interest |= s.write_wants_read ? kReadable : kWritable;
    return interest;
}

std::size_t TlsStream::unsent() const noexcept { return impl_->pending.size() - impl_->sent; }

ByteStream::TimePoint TlsStream::send_check_at() const noexcept {
    const Impl& s = *impl_;
    if (s.sent == s.pending.size()) return TimePoint::max();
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
    if (s.sent == 0 && s.owed == 0) {
        s.discard_pending();
        return true;
    }
    // Keeps the bytes up to the end of the write() that has begun to leave.
    const auto end = std::lower_bound(s.ends.begin(), s.ends.end(), s.sent + std::max<std::size_t>(s.owed, 1));
    const std::size_t keep = end == s.ends.end() ? s.pending.size() : *end;
    util::secure_wipe(s.pending.data() + keep, s.pending.size() - keep);
    s.pending.resize(keep);
    s.ends.erase(end == s.ends.end() ? end : std::next(end), s.ends.end());
    return flush().has_value();
}

void TlsStream::abandon() noexcept {
    impl_->discard_pending();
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
    SigpipeGuard guard;
    ERR_clear_error();
    (void)SSL_shutdown(impl_->ssl);
    ERR_clear_error();
    ::shutdown(impl_->fd, SHUT_RDWR);
}

void TlsStream::close_gracefully(Duration linger) noexcept {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + linger.to_chrono();
    const int fd = impl_->fd;
    // The close message waits for room as the STOP before it did, within the linger; the
    // discarding reads below wait in poll either way.
    if (impl_->duplex && set_nonblocking(fd, false)) impl_->duplex = false;
    {
        SigpipeGuard guard;
        // A peer that reads nothing must not hold the close message past the bound.
        if (!linger.is_zero()) (void)impl_->set_send_timeout(linger);
        ERR_clear_error();
        (void)SSL_shutdown(impl_->ssl);
        ERR_clear_error();
        ::shutdown(fd, SHUT_WR);
    }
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

    impl->ssl = SSL_new(impl->ctx);
    // The gathered bytes may move in memory while OpenSSL waits to be given a record again.
    if (impl->ssl != nullptr) SSL_set_mode(impl->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (impl->ssl == nullptr || SSL_set_fd(impl->ssl, impl->fd) != 1 ||
        (!ip && SSL_set_tlsext_host_name(impl->ssl, host.c_str()) != 1))
        return other(refused(fmt::format("TLS setup for {} failed: {}", address, openssl_error_text("no memory"))));

    const HandshakeEnd handshake = handshake_within(impl->ssl, impl->fd, read_timeout, options.stop);
    // A stopped handshake is the stop, as a stopped connect is, not a refusal by the host.
    if (handshake.by_stop)
        return other(Error::io(IoError{IoErrorKind::Interrupted, 0,
                                       fmt::format("TLS handshake with {} {}", address, *handshake.stopped)}));
    if (handshake.stopped)
        return other(refused(fmt::format("TLS handshake with {} failed: {}", address, *handshake.stopped)));
    const int ret = handshake.ret;
    if (ret != 1) {
        std::string why;
        if (impl->verify.failure) {
            // The server is not the one pinned: a TLS error, which no reconnect retries.
            why = impl->verify.failure->text;
            ERR_clear_error();
            return std::unexpected(
                ConnectFailure{ConnectFailureKind::CertificateRefused,
                               Error::Tls{TlsError{fmt::format("TLS handshake with {} failed: {}", address, why)}}});
        } else {
            const int saved_errno = errno;
            const int code = SSL_get_error(impl->ssl, ret);
            if ((code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) ||
                (code == SSL_ERROR_SYSCALL && saved_errno != 0 && ERR_peek_error() == 0)) {
                why = IoError::from_errno(saved_errno != 0 ? saved_errno : EAGAIN).display();
                ERR_clear_error();
            } else {
                why = openssl_error_text("unexpected end of file during handshake");
            }
        }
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
