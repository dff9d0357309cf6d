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
#include <new>
#include <optional>

#include <fmt/format.h>

#include "corvexa/observability/log.hpp"
#include "corvexa/util/crypto_provider.hpp"
#include "corvexa/util/host_name.hpp"
#include "corvexa/util/sync_point.hpp"
#include "corvexa/util/wait.hpp"
#include "tls/client_context.hpp"
#include "tls/engine.hpp"
#include "util/tls_context_failure.hpp"
#include "util/tls_failure.hpp"

namespace corvexa::tls {
namespace {

// The most feeds of the engine one socket read brings, while nothing waits for the socket.
constexpr std::size_t kInputSteps = 4;
// Plaintext a blocking stream gathers before a write sends it.
constexpr std::size_t kWriteGather = 16 * 1024;
// The longest a duplex stream's waiting bytes go without a look at what the server took.
constexpr std::chrono::milliseconds kProgressLook{100};
using util::kStopSlice;
constexpr std::string_view kStopped = "aborted: client shutting down";

Error refused(std::string message) { return Error::stream(StreamErrorKind::ConnectionRefused, std::move(message)); }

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

// TCP connect bounded by the wait's deadline and ended early by its stop (a host that
// drops the connection request would otherwise hold a stopped call until the deadline);
// the socket is blocking again on return.
std::expected<void, IoError> connect_by(int fd, const sockaddr* addr, socklen_t len, const util::Wait& wait) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(IoError::from_errno(errno));
    if (::connect(fd, addr, len) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(IoError::from_errno(errno));
        while (true) {
            if (const auto end = wait.over(); end != util::Wait::End::Open)
                return std::unexpected(end == util::Wait::End::Stopped
                                           ? IoError{IoErrorKind::Interrupted, 0, std::string(kStopped)}
                                           : IoError{IoErrorKind::TimedOut, 0, "connection timed out"});
            pollfd p{fd, POLLOUT, 0};
            const int n = ::poll(&p, 1, std::min(wait.sleep_ms(), static_cast<int>(kStopSlice.count())));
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

// Milliseconds of a poll that waits at most `slice` and what the wait has left (at least 1,
// so a slice below a millisecond does not spin).
int poll_ms(const util::Wait& wait, std::chrono::milliseconds slice) noexcept {
    return std::max(1, std::min(wait.sleep_ms(), static_cast<int>(std::min<long long>(slice.count(), INT_MAX))));
}

}  // namespace

// What the certificate callback needs: the verifier and the name being connected to;
// the callback leaves the refusal here for the handshake error.
struct VerifyState {
    const PinnedVerifier* verifier = nullptr;
    std::string server_name;
    std::optional<PinnedVerifier::Failure> failure;
    bool short_of_memory = false;  // the leaf, or the refusal's text, could not be allocated
    // This thread's refusals when the connection's TLS began: the handshake runs on one
    // thread, which the callback runs on too.
    std::uint64_t refused_from = 0;
};

// The stream is its engine's transport: it alone touches the socket, feeding the engine one
// socket read of ciphertext a step and handing the socket the engine's output in the order
// it was made, and it counts what the server took. An SSL_write therefore always
// completes, nothing is ever held half written inside OpenSSL, and a read never waits for
// a write.
struct TlsStream::Impl {
    using Clock = std::chrono::steady_clock;

    int fd = -1;
    SSL_CTX* ctx = nullptr;
    TlsEngine engine;
    VerifyState verify;
    // One socket read: kInputSteps feeds while nothing waits for the socket, one else.
    std::array<std::uint8_t, kInputSteps * TlsEngine::kInputStep> received{};
    Duration receive_timeout;  // the longest one blocking read waits, whatever records come
    Duration write_timeout;    // the longest a flush waits without progress
    Duration send_slice;       // the socket's send time-out: one wait of a flush
    std::optional<util::Stop> write_stop;
    std::optional<Clock::time_point> closing;  // begin_close's bound
    std::atomic<std::int64_t>* write_progress = nullptr;  // report_write_progress's cell

    // The end (the server's close message, or the session's failure) a top-up met behind
    // the data it gave, for the next read to report.
    std::optional<std::expected<void, IoError>> held_end;
    // Non-blocking, for the loop that serves both ways (set_duplex).
    bool duplex = false;
    // What was taken when last looked at: the bytes the socket accepted, and the socket's
    // queue of bytes the server has not acknowledged.
    std::uint64_t socket_took = 0;
    std::uint64_t took_seen = 0;
    int unacked = -1;
    // The last instant something was taken, or when bytes began to wait.
    Clock::time_point progress_at{};

    std::size_t unsent() const noexcept { return engine.unsent(); }

    enum class Step : std::uint8_t { Done, Blocked, Failed };

    // Hands the socket the engine's output, never waiting, until all of it has left, the
    // socket would block or the connection fails (`error` then says how). Every wait for
    // room is its caller's, which looks at its own bounds between sends.
    Step send_out(IoError& error) {
        while (engine.output_waiting() > 0) {
            const auto bytes = engine.output();
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                engine.consumed(static_cast<std::size_t>(n));
                socket_took += static_cast<std::uint64_t>(n);
                continue;
            }
            const int err = n < 0 ? errno : EAGAIN;
            if (err == EINTR) continue;
            error = IoError::from_errno(err);
            return err == EAGAIN ? Step::Blocked : Step::Failed;
        }
        return Step::Done;
    }

    // Makes gathered plaintext into records while less than the engine's seal-ahead waits,
    // and hands the socket what it takes, until every byte has left, the socket would
    // block or the connection fails.
    Step write_out(IoError& error) {
        while (true) {
            if (auto sealed = engine.seal(); !sealed) {
                error = std::move(sealed.error());
                return Step::Failed;
            }
            if (engine.output_waiting() == 0) return Step::Done;
            if (const Step sent = send_out(error); sent != Step::Done) return sent;
            if (engine.unsealed() == 0) return Step::Done;
        }
    }

    // One read of what the engine holds. What it made the engine send (a key update's
    // answer, an alert) is handed the socket behind what waits already, as far as it takes
    // it now; the rest leaves with the next send, and a failure there is the next read's or
    // send's to report.
    std::expected<std::optional<std::size_t>, IoError> read_held(std::span<std::uint8_t> buf) {
        const std::size_t waiting = engine.output_waiting();
        const bool idle = unsent() == 0;
        auto got = engine.read(buf);
        if (engine.output_waiting() > waiting) {
            if (idle) progress_at = Clock::now();  // bytes begin to wait
            IoError ignored;
            (void)send_out(ignored);
        }
        return got;
    }

    // One read of ciphertext from the socket into the engine, never waiting: WouldBlock when
    // it holds nothing. The end of the input is passed on as such. While nothing waits for
    // the socket, what reads may make cannot pass the output's bound, and the read takes up
    // to kInputSteps feeds at once, fed a step each: fewer system calls for a server that
    // sends without pause.
    std::expected<void, IoError> receive() {
        const std::size_t room = engine.output_waiting() == 0 ? received.size() : TlsEngine::kInputStep;
        const ssize_t n = ::recv(fd, received.data(), room, MSG_DONTWAIT);
        if (n > 0) {
            const auto got = std::span(received).first(static_cast<std::size_t>(n));
            for (std::size_t at = 0; at < got.size(); at += TlsEngine::kInputStep)
                if (auto fed = engine.feed(got.subspan(at, std::min(TlsEngine::kInputStep, got.size() - at))); !fed)
                    return fed;
            return {};
        }
        if (n == 0) {
            engine.input_ended();
            return {};
        }
        return std::unexpected(IoError::from_errno(errno == EINTR ? EAGAIN : errno));
    }

    // The one TLS step of a read, duplex or blocking: what the engine holds is decrypted
    // first, and when that makes no data and the engine takes input, one socket read, never
    // waiting, is fed to it and decrypted. The data (0 at the server's close message), none
    // yet (`socket_empty` then says whether the socket had nothing to read), or the failure.
    std::expected<std::optional<std::size_t>, IoError> read_step(std::span<std::uint8_t> buf, bool& socket_empty) {
        socket_empty = false;
        if (held_end) {
            auto end = std::move(*held_end);
            held_end.reset();
            if (!end) return std::unexpected(std::move(end.error()));
            return std::size_t{0};
        }
        auto got = read_held(buf);
        if (!got || *got || !engine.wants_input()) return top_up(std::move(got), buf);
        if (auto r = receive(); !r) {
            if (r.error().kind != IoErrorKind::WouldBlock) return std::unexpected(std::move(r.error()));
            socket_empty = true;
            return std::nullopt;
        }
        return top_up(read_held(buf), buf);
    }

    // Data a read gave is topped up from the whole records the engine holds, never from the
    // socket, while `buf` has room: a server's small records then cost one read of the
    // caller's, not one each. A top-up that meets the server's close or a failure keeps it
    // for the next read, which reports it as it came.
    std::expected<std::optional<std::size_t>, IoError> top_up(std::expected<std::optional<std::size_t>, IoError> got,
                                                               std::span<std::uint8_t> buf) {
        if (!got || !*got || **got == 0) return got;
        std::size_t n = **got;
        while (n < buf.size()) {
            auto more = read_held(buf.subspan(n));
            if (!more) {
                held_end = std::unexpected(std::move(more.error()));
                break;
            }
            if (!*more) break;
            if (**more == 0) {
                held_end = std::expected<void, IoError>{};
                break;
            }
            n += **more;
        }
        return n;
    }

    // One sleep of a blocking loop on the socket, at most what `wait` allows: until it has
    // input (when `input`) or, while output waits, room, which is then handed what it takes.
    // A failed send is reported only where the loop waits for nothing else.
    std::expected<void, IoError> await_socket(const util::Wait& wait, bool input) {
        const bool output = engine.output_waiting() > 0;
        pollfd p{fd, static_cast<short>((input ? POLLIN : 0) | (output ? POLLOUT : 0)), 0};
        const int ready = ::poll(&p, 1, wait.sleep_ms());
        // A signal ends the wait, as the receive time-out does.
        if (ready < 0) return std::unexpected(IoError::from_errno(errno == EINTR ? EAGAIN : errno));
        if (ready > 0 && (p.revents & POLLOUT) != 0) {
            IoError e;
            if (send_out(e) == Step::Failed && !input) return std::unexpected(std::move(e));
        }
        return {};
    }

    // The blocking read: read steps until one makes data, the stream fails, or the receive
    // time-out has passed since the call (WouldBlock), looked at after every step that made
    // none, whatever it took from the socket. So records without data hold a read no longer
    // than a socket that sends nothing.
    std::expected<std::size_t, IoError> read_blocking(std::span<std::uint8_t> buf) {
        const util::Wait wait = util::Wait::within(receive_timeout, util::Stop::never());
        while (true) {
            bool socket_empty = false;
            auto got = read_step(buf, socket_empty);
            if (!got) return std::unexpected(std::move(got.error()));
            if (*got) return **got;
            util::sync_point("tls.read_step");
            if (wait.is_over()) return std::unexpected(IoError::from_errno(EAGAIN));
            const bool room = engine.wants_input();
            if (room && !socket_empty) continue;
            // Nothing to read yet, or the output at its bound: it must shrink first.
            if (auto r = await_socket(wait, room); !r) return std::unexpected(std::move(r.error()));
        }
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

    // Waits for the socket to take more, at most one send slice, what `wait` has left and
    // what the write time-out has left.
    void wait_for_room(const util::Wait& wait, Clock::time_point now) const noexcept {
        const auto slice = std::min(std::chrono::milliseconds(std::max<std::uint64_t>(1, send_slice.as_millis_u64())),
                                    std::chrono::milliseconds(kStopSlice));
        const auto to_time_out =
            std::chrono::ceil<std::chrono::milliseconds>(progress_at + write_timeout.to_chrono() - now);
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, poll_ms(wait, std::max(std::chrono::milliseconds(1), std::min(slice, to_time_out))));
    }

    // Hands the socket the engine's output until `wait` is over, waiting in poll; false when
    // it ended or the connection broke first.
    bool send_until(const util::Wait& wait) noexcept {
        while (true) {
            IoError e;
            const Step step = send_out(e);
            if (step != Step::Blocked) return step == Step::Done;
            if (wait.is_over()) return false;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, wait.sleep_ms()) < 0 && errno != EINTR) return false;
        }
    }

    std::expected<void, IoError> set_send_timeout(Duration d) {
        if (auto r = set_timeout(fd, SO_SNDTIMEO, d); !r) return r;
        send_slice = d;
        return {};
    }

    std::expected<void, IoError> set_receive_timeout(Duration d) {
        if (auto r = set_timeout(fd, SO_RCVTIMEO, d); !r) return r;
        receive_timeout = d;
        return {};
    }

    IoError write_timed_out() const {
        return IoError{IoErrorKind::TimedOut, 0,
                       fmt::format("write timed out: the server took nothing for {} ms", write_timeout.as_millis_u64())};
    }

    // The handshake, its whole exchange held to `limit` (a server that trickles its answer
    // a byte at a time cannot stretch it, as it could each socket read time-out) and ended
    // by `stop` within a poll slice. A pass is one handshake step over what was fed, its
    // flights handed to the socket, and one socket read fed; the limit and the stop are
    // looked at before every pass after the first, whatever the last one brought, so a
    // server that keeps the socket full of records the client skips holds it no longer
    // than a silent one. The flights leave whole before the handshake counts as done.
    struct HandshakeEnd {
        bool done = false;
        std::optional<std::string> why;  // the wait's or the socket's failure; none: OpenSSL's
        bool by_stop = false;
        bool out_of_memory = false;  // the engine had no memory for what went in or out
    };
    HandshakeEnd handshake(Duration limit, const util::Stop& stop) {
        const util::Wait wait = util::Wait::within(limit, stop);
        bool finished = false;
        for (bool first = true;; first = false) {
            if (!first) util::sync_point("tls.handshake_step");
            if (const auto end = first ? util::Wait::End::Open : wait.over(); end != util::Wait::End::Open) {
                if (end == util::Wait::End::Stopped) return {false, std::string(kStopped), true};
                return {false, fmt::format("not finished within {} ms", limit.as_millis_u64())};
            }
            int code = SSL_ERROR_NONE;
            if (!finished) {
                const TlsEngine::HandshakeStep step = engine.handshake();
                if (step.out_of_memory) return {false, "no memory for TLS output", false, true};
                code = step.code;
                finished = step.done;
            }
            IoError e;
            const Step sent = send_out(e);
            // An alert OpenSSL made for its failure went out as far as the socket took it.
            if (!finished && code != SSL_ERROR_WANT_READ) return {false, std::nullopt};
            if (sent == Step::Failed) return {false, e.display()};
            if (finished && sent == Step::Done) return {true, std::nullopt};
            const bool input = !finished && engine.wants_input();
            bool sleep = sent == Step::Blocked || !input;
            if (input) {
                auto r = receive();
                if (!r && r.error().kind != IoErrorKind::WouldBlock)
                    return {false, r.error().display(), false, r.error().kind == IoErrorKind::OutOfMemory};
                sleep = !r;
            }
            if (!sleep) continue;
            pollfd p{fd, static_cast<short>((input ? POLLIN : 0) | (engine.output_waiting() > 0 ? POLLOUT : 0)), 0};
            // A signal ends the handshake, as it ends a blocking read: Ctrl-C stops a connect.
            if (::poll(&p, 1, std::min(wait.sleep_ms(), static_cast<int>(kStopSlice.count()))) < 0)
                return {false, IoError::from_errno(errno).display()};
        }
    }

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (ctx != nullptr) SSL_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
    }
};

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::~TlsStream() = default;

std::expected<std::size_t, IoError> TlsStream::read(std::span<std::uint8_t> buf) {
    if (buf.empty()) return 0;
    Impl& s = *impl_;
    // A blocking read waits one receive time-out in all, however many records without data
    // come meanwhile: its caller looks at its own stop and deadline after it, as after the
    // socket's silence. A duplex one is one step.
    if (!s.duplex) return s.read_blocking(buf);
    bool socket_empty = false;
    auto got = s.read_step(buf, socket_empty);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got) return **got;
    return std::unexpected(IoError::from_errno(EAGAIN));
}

std::expected<std::size_t, IoError> TlsStream::write(std::span<const std::uint8_t> bytes) {
    Impl& s = *impl_;
    if (s.unsent() == 0) s.progress_at = std::chrono::steady_clock::now();
    s.engine.write(bytes);
    // A duplex stream's loop sends when the socket has room; a blocking one sends here
    // once enough gathered.
    if (!s.duplex && s.engine.unsealed() >= kWriteGather) {
        if (auto r = flush(); !r) return std::unexpected(std::move(r.error()));
    }
    return bytes.size();
}

std::expected<void, IoError> TlsStream::flush() {
    using Clock = std::chrono::steady_clock;
    Impl& s = *impl_;
    if (s.unsent() == 0) {
        s.engine.discard_pending();
        return {};
    }
    s.progress_at = Clock::now();
    (void)s.note_progress(s.progress_at);
    // A close waits to its bound, whatever stop the stream was given; a write looks at its
    // stop, and at the write time-out counted from the last byte the server took. Both are
    // looked at after every send the socket did not take whole, whatever it took.
    const util::Wait wait(s.closing.value_or(Clock::time_point::max()),
                          s.closing || !s.write_stop ? util::Stop::never() : *s.write_stop);
    while (true) {
        IoError e;
        const auto step = s.write_out(e);
        if (step == Impl::Step::Done) break;
        if (step == Impl::Step::Blocked) {
            const auto now = Clock::now();
            (void)s.note_progress(now);
            const auto end = wait.over();
            if (end == util::Wait::End::Stopped)
                return std::unexpected(IoError{IoErrorKind::Other, 0, "write stopped: client shutting down"});
            const bool again = s.closing ? end == util::Wait::End::Open
                                         : now - s.progress_at < s.write_timeout.to_chrono();
            if (again) {
                s.wait_for_room(wait, now);
                continue;
            }
            // The time-out ran out over the waits: said as such, not as the EAGAIN the socket
            // gave.
            if (!s.closing) e = s.write_timed_out();
        }
        s.engine.discard_output();
        return std::unexpected(std::move(e));
    }
    (void)s.note_progress(Clock::now());
    s.engine.discard_pending();
    return {};
}

std::expected<void, IoError> TlsStream::send_some() {
    using Clock = std::chrono::steady_clock;
    Impl& s = *impl_;
    if (!s.duplex) return flush();
    if (s.unsent() == 0) {
        s.engine.discard_pending();
        return {};
    }
    IoError e;
    const auto step = s.write_out(e);
    const auto now = Clock::now();
    (void)s.note_progress(now);
    if (step == Impl::Step::Done) {
        s.engine.discard_pending();
        return {};
    }
    if (step == Impl::Step::Failed) {
        s.engine.discard_output();
        return std::unexpected(std::move(e));
    }
    if (now - s.progress_at >= s.write_timeout.to_chrono()) {
        s.engine.discard_output();
        return std::unexpected(s.write_timed_out());
    }
    s.engine.compact();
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
    // At its bound the output must shrink before anything more is read.
    if (!s.engine.wants_input()) return kWritable;
    return s.unsent() > 0 ? kReadable | kWritable : kReadable;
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
    s.engine.cut_after_current_write();
    return flush().has_value();
}

void TlsStream::abandon() noexcept {
    impl_->engine.discard_output();
    const linger reset{1, 0};
    (void)setsockopt(impl_->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

std::expected<void, IoError> TlsStream::set_write_stop(util::Stop stop, Duration slice) {
    if (auto r = impl_->set_send_timeout(slice); !r) return r;
    impl_->write_stop.emplace(std::move(stop));
    return {};
}

void TlsStream::report_write_progress(std::atomic<std::int64_t>& cell) noexcept { impl_->write_progress = &cell; }

std::expected<void, IoError> TlsStream::set_read_timeout(Duration d) { return impl_->set_receive_timeout(d); }

void TlsStream::shutdown() noexcept {
    Impl& s = *impl_;
    s.engine.close_notify();
    IoError ignored;
    (void)s.send_out(ignored);
    ::shutdown(s.fd, SHUT_RDWR);
}

void TlsStream::close_gracefully(Duration linger) noexcept {
    Impl& s = *impl_;
    const util::Wait wait = util::Wait::within(linger, util::Stop::never());
    const int fd = s.fd;
    // The close message follows the records made before it, all of them within the linger,
    // so a peer that reads nothing cannot hold it past the bound.
    s.engine.close_notify();
    (void)s.send_until(wait);
    ::shutdown(fd, SHUT_WR);
    // The input is drained undecoded until the peer closes, looking at the linger after
    // every read, so a peer that keeps writing holds the close no longer than one that is
    // silent.
    std::array<std::uint8_t, 16384> discard;
    while (!wait.is_over()) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, wait.sleep_ms());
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

// Called from within OpenSSL: nothing may leave it by an exception.
int verify_callback(X509_STORE_CTX* store, void* arg) noexcept {
    auto* state = static_cast<VerifyState*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    unsigned char* der = nullptr;
    const std::uint64_t before = util::openssl_allocations_refused_here();
    const int len = leaf != nullptr ? i2d_X509(leaf, &der) : -1;
    try {
        auto verdict = state->verifier->verify_server_cert(
            len > 0 ? std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)) : std::span<const std::uint8_t>(),
            state->server_name);
        OPENSSL_free(der);
        if (verdict) return 1;
        state->failure = std::move(verdict.error());
    } catch (const std::bad_alloc&) {
        OPENSSL_free(der);
        state->short_of_memory = true;
    }
    // A leaf that was there but could not be encoded again had no memory to be; one that
    // could not be read is the server's fault only where the handshake had its memory.
    const std::uint64_t now = util::openssl_allocations_refused_here();
    if ((leaf != nullptr && len <= 0) || now != before) state->short_of_memory = true;
    if (state->failure && state->failure->refusal == PinnedVerifier::Refusal::BadEncoding && now != state->refused_from)
        state->short_of_memory = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// A handshake that failed short of memory, reported as memory rather than as what OpenSSL
// then could not do.
std::unexpected<ConnectFailure> handshake_out_of_memory(const std::string& address) {
    ERR_clear_error();
    return other(Error::OutOfMemory{fmt::format("could not allocate memory for the TLS handshake with {}", address)});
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
    const util::Wait wait = util::Wait::within(timeout, stop);
    IoError last{IoErrorKind::TimedOut, 0, "connection timed out"};
    for (const Address& a : addresses) {
        if (&a != &addresses.front() && wait.over() == util::Wait::End::TimedOut) break;
        const auto* sa = reinterpret_cast<const sockaddr*>(&a.storage);
        const int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last = IoError::from_errno(errno);
            continue;
        }
        auto r = connect_by(fd, sa, a.length, wait);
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
    if (auto r = impl->set_receive_timeout(read_timeout); !r) return other(Error::io(std::move(r.error())));
    if (auto r = impl->set_send_timeout(write_timeout); !r) return other(Error::io(std::move(r.error())));
    impl->write_timeout = write_timeout;

    const bool ip = is_ip_literal(host);
    if (!ip) {
        if (!util::is_dns_name(host))
            return other(refused(fmt::format("invalid TLS server name '{}': invalid dns name", host)));
    }

    // A refusal from here on, in the context's making too (which leaves out what it could
    // not allocate, and fails nothing), is why the handshake fails, if it does. The whole
    // handshake runs on this thread, so this thread's count is the handshake's own.
    const std::uint64_t refused_from = util::openssl_allocations_refused_here();
    auto ctx = make_pinned_context(options.service);
    if (!ctx) return other(std::move(ctx.error()));
    impl->ctx = ctx->release();
    impl->verify = VerifyState{&verifier, host, std::nullopt, false, refused_from};
    SSL_CTX_set_cert_verify_callback(impl->ctx, &verify_callback, &impl->verify);

    SSL* ssl = SSL_new(impl->ctx);
    const bool attached = ssl != nullptr && impl->engine.attach(ssl);
    if (!attached) {
        ERR_clear_error();
        return other(Error::OutOfMemory{fmt::format("could not allocate the TLS session for {}", address)});
    }
    if (!ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
        std::string why;
        if (auto named = util::tls_context_failure(fmt::format("could not allocate the TLS session for {}", address), why))
            return other(std::move(*named));
        return other(refused(fmt::format("TLS setup for {} failed: {}", address, why)));
    }

    const TlsStream::Impl::HandshakeEnd handshake = impl->handshake(read_timeout, options.stop);
    // A stopped handshake is the stop, as a stopped connect is, not a refusal by the host.
    if (handshake.by_stop)
        return other(Error::io(IoError{IoErrorKind::Interrupted, 0,
                                       fmt::format("TLS handshake with {} {}", address, *handshake.why)}));
    if (!handshake.done) {
        const VerifyState& verify = impl->verify;
        // The pinned verifier is the whole verification: its refusal, or its shortage, is
        // the verification's result.
        const bool verified_not = verify.failure.has_value() || verify.short_of_memory;
        const util::TlsEvidence evidence{verified_not ? X509_V_ERR_APPLICATION_VERIFICATION : X509_V_OK,
                                         verify.short_of_memory ? 1u : 0u,
                                         util::openssl_allocations_refused_here() - refused_from +
                                             (handshake.out_of_memory ? 1u : 0u),
                                         0};
        unsigned long first = 0;
        switch (util::tls_handshake_fault(evidence, &first)) {
            case util::TlsFault::OutOfMemory: return handshake_out_of_memory(address);
            case util::TlsFault::CertificateRefused:
                // The server is not the one pinned: a TLS error, which no reconnect retries.
                return std::unexpected(ConnectFailure{
                    ConnectFailureKind::CertificateRefused,
                    Error::Tls{TlsError{fmt::format("TLS handshake with {} failed: {}", address, verify.failure->text)}}});
            case util::TlsFault::Internal:
            case util::TlsFault::Network: break;
        }
        std::string why = handshake.why.value_or("unexpected end of file during handshake");
        if (!handshake.why && first != 0) {
            char text[256];
            ERR_error_string_n(first, text, sizeof text);
            why = text;
            if (ERR_GET_LIB(first) == ERR_LIB_SSL && ERR_GET_REASON(first) == SSL_R_LIBRARY_HAS_NO_CIPHERS)
                return other(Error::Internal{std::string("the TLS library has no ciphers: ") + text});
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
