#include "grpc/connection.hpp"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/strand.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "corvexa/util/asio_compat.hpp"
#include "corvexa/util/crypto_provider.hpp"
#include "corvexa/util/handler_reserve.hpp"
#include "corvexa/util/host_name.hpp"
#include "corvexa/util/kept/blocks.hpp"
#include "corvexa/util/library_mutex.hpp"
#include "corvexa/util/timeline.hpp"
#include "corvexa/util/use_op.hpp"
#include "corvexa/version.hpp"
#include "grpc/connection_impl.hpp"
#include "grpc/tls_context.hpp"
#include "util/tls_failure.hpp"

namespace corvexa::grpc::detail {

namespace {

constexpr auto kTuple = util::asio_compat::as_tuple(util::use_op);
// Receive buffers: larger ones measured slower (the bytes fall out of cache before the
// reader gets them). A read into what is left of a buffer gets at least kMinRead, a full
// TLS record.
constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr std::size_t kMinRead = 16 * 1024;
// Freed receive buffers a connection keeps for its next reads (RxBuffers), pages and all
// (1 MiB): a pull whose reader lags then takes most of its buffers from here. They live
// as long as the connection, outside the budget of memory kept for reuse.
constexpr std::size_t kSpareBuffers = 16;

IoError io_error(const asio::error_code& ec) {
    if (ec == asio::error::eof) return IoError{IoErrorKind::UnexpectedEof, 0, "connection closed by peer"};
    if (ec.category() == asio::system_category()) return IoError::from_errno(ec.value());
    return IoError::other(ec.message());
}

std::optional<asio::ip::address> ip_literal(const std::string& host) {
    asio::error_code ec;
    auto a = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    return a;
}

// The storage of one receive buffer, kReadBuffer bytes left uninitialised (every byte lent
// was read first): a block of the received bytes' store, so that one freed past a
// connection's spares is kept for the next reads of any connection, within the io part of
// the budget of memory kept for reuse (util::kept_received_bytes), rather than handed
// back at once and faulted in again. Throws std::bad_alloc when refused.
class RxStorage {
public:
    RxStorage() : bytes_(static_cast<std::uint8_t*>(util::take_block(util::received_blocks(), kReadBuffer))) {}
    RxStorage(RxStorage&& o) noexcept : bytes_(std::exchange(o.bytes_, nullptr)) {}
    RxStorage& operator=(RxStorage&& o) noexcept {
        std::swap(bytes_, o.bytes_);
        return *this;
    }
    RxStorage(const RxStorage&) = delete;
    RxStorage& operator=(const RxStorage&) = delete;
    ~RxStorage() {
        if (bytes_ != nullptr) util::give_block(util::received_blocks(), bytes_, kReadBuffer);
    }
    std::uint8_t* get() const noexcept { return bytes_; }

private:
    std::uint8_t* bytes_;
};

}  // namespace

asio::awaitable<void> CallState::wait() {
    try {
        co_await signal.async_receive(util::use_op);
    } catch (...) {
        // Asio's channel (1.22) leaves a buffered channel whose waiting receive was
        // cancelled refusing every send until the next receive waits. A wake sent in the
        // reader's next look at the state, after it unlocked and before it waited, was
        // lost then, and a reader withdrawn beside a delivery waited for its deadline for
        // a stream end that had come. Closed and reset, the channel buffers again; a wake
        // refused meanwhile was for state the reader looks at before it waits.
        signal.close();
        signal.reset();
        throw;
    }
}

// The receive buffers of one connection: how many are alive (lent or not), and the
// storage of freed ones kept for reuse. Shared by the connection and its buffers, which a
// call may hold past the connection's end.
struct RxBuffers {
    RxBuffers() { spare.reserve(kSpareBuffers); }  // so a freed buffer is kept without allocating

    std::atomic<std::size_t> live{0};
    util::Mutex mu;
    std::vector<RxStorage> spare;  // at most kSpareBuffers
};

// What reads fill, one after another. DATA inside it is lent to the calls as pieces of
// it, so bytes once read are never written again while any piece of the buffer is left.
//
// A reader that lags (busy decoding) leaves up to a stream window of buffers alive. Freed
// buffers go back to the connection's spares; past those, to the store of received bytes
// (RxStorage: util::received_blocks, within the io part of the kept-memory budget).
struct RxBuffer {
    explicit RxBuffer(std::shared_ptr<RxBuffers> set) : owner(std::move(set)), storage(spare_or_new(*owner)) {
        owner->live.fetch_add(1, std::memory_order_relaxed);
    }
    // May run wherever the last piece of the buffer goes, inside a destructor: it never
    // allocates, so the spares take a buffer only where their reserved room holds it.
    ~RxBuffer() {
        owner->live.fetch_sub(1, std::memory_order_relaxed);
        std::lock_guard lk(owner->mu);
        if (owner->spare.size() < std::min(kSpareBuffers, owner->spare.capacity()))
            owner->spare.push_back(std::move(storage));
    }
    RxBuffer(const RxBuffer&) = delete;
    RxBuffer& operator=(const RxBuffer&) = delete;

    bool holds(const std::uint8_t* p, std::size_t n) const noexcept {
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        const auto first = reinterpret_cast<std::uintptr_t>(storage.get());
        return at >= first && at - first <= kReadBuffer && n <= kReadBuffer - (at - first);
    }

    std::shared_ptr<RxBuffers> owner;
    RxStorage storage;

private:
    static RxStorage spare_or_new(RxBuffers& set) {
        {
            std::lock_guard lk(set.mu);
            if (!set.spare.empty()) {
                RxStorage s = std::move(set.spare.back());
                set.spare.pop_back();
                return s;
            }
        }
        return RxStorage();
    }
};

Connection::Impl::Impl(asio::any_io_executor ex)
    : strand_lease(util::detail::task_strand(ex)),
      strand(strand_lease.executor()),
      tcp_socket(strand),
      timer(strand),
      rx_buffers(std::make_shared<RxBuffers>()) {}

Connection::Impl::~Impl() {
    if (session) nghttp2_session_del(session);
}

asio::awaitable<std::tuple<asio::error_code, std::size_t>> Connection::Impl::read_some(asio::mutable_buffer b) {
    if (tls) co_return co_await tls->async_read_some(b, kTuple);
    co_return co_await tcp_socket.async_read_some(b, kTuple);
}

void Connection::Impl::close_socket() {
    asio::error_code ignored;
    if (tls) tls->lowest_layer().close(ignored);
    else tcp_socket.close(ignored);
}

// Frames it could not be given memory to send are lost with the connection: it fails as
// memory, rather than by an exception out of the handler that flushed, which left its
// calls waiting for frames never sent.
void Connection::Impl::flush() {
    if (has_unposted.load(std::memory_order_acquire)) run_unposted();
    if (writing || dead || !session) return;
    try {
        send_queued();
    } catch (const std::bad_alloc&) {
        writing = false;
        fail(IoError{IoErrorKind::OutOfMemory, 0, "could not allocate memory to send on the connection"});
    }
}

namespace {

using LoopStrand = asio::strand<asio::io_context::executor_type>;

// A write's completion, run on the connection's strand. Its operations' memory comes from
// the reserve (util/handler_reserve.hpp): one refused would drop it uncalled, and the
// connection, still writing, would send nothing more.
template <class Strand>
struct WriteDone {
    using executor_type = Strand;
    using allocator_type = util::ReserveAllocator<void>;
    executor_type get_executor() const noexcept { return on_strand; }
    allocator_type get_allocator() const noexcept { return {}; }
    void operator()(asio::error_code ec, std::size_t n) const { s->impl().written(s, ec, n); }

    Strand on_strand;
    std::shared_ptr<Connection> s;
    std::shared_ptr<std::vector<std::uint8_t>> buf;  // the bytes being written
};

}  // namespace

void Connection::Impl::send_queued() {
    if (seamed(&ConnectionSeam::refuse_send_buffers)) throw std::bad_alloc();
    auto buf = std::make_shared<std::vector<std::uint8_t>>();
    while (buf->size() < 64 * 1024) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session, &data);
        if (n == NGHTTP2_ERR_NOMEM) {
            fail(session_out_of_memory());
            return;
        }
        if (n < 0) {
            fail(H2Error{H2Error::Kind::Reason, NGHTTP2_INTERNAL_ERROR, nghttp2_strerror(static_cast<int>(n))});
            return;
        }
        if (n == 0) break;
        buf->insert(buf->end(), data, data + n);
    }
    if (buf->empty()) return;
    writing = true;
    const auto write = [&](auto on_strand) {
        WriteDone done{std::move(on_strand), self.lock(), buf};
        if (tls) asio::async_write(*tls, asio::buffer(*buf), std::move(done));
        else asio::async_write(tcp_socket, asio::buffer(*buf), std::move(done));
    };
    // The strand's own type, so that its hand-over takes the handler's allocator (a
    // type-erased executor allocates its own).
    if (const auto* loop_strand = strand.target<LoopStrand>()) write(*loop_strand);
    else write(strand);
}

void Connection::Impl::written(const std::shared_ptr<Connection>& self_ref, asio::error_code ec, std::size_t n,
                               bool held) {
    if (seamed(&ConnectionSeam::hold_write_completions) && !dead) {
        auto later = std::make_shared<asio::steady_timer>(strand, std::chrono::milliseconds(1));
        later->async_wait(
            [self_ref, later, ec, n](asio::error_code) { self_ref->impl().written(self_ref, ec, n, true); });
        return;
    }
    taking_held_write = held;
    util::timeline::note(util::timeline::Mark::sent, n);
    writing = false;
    if (ec) {
        H2Error lost{H2Error::Kind::Io, 0, "connection write failed: " + io_error(ec).display()};
        fail(fault_or(std::move(lost)));
        return;
    }
    flush();
    taking_held_write = false;
    // The GOAWAY nghttp2 sent over a server fault may have gone in this write, while the
    // read loop waits on a peer that sends nothing more.
    if (!writing) end_if_over();
}

void Connection::Impl::drop_call(CallState& st) {
    std::size_t unread;
    std::int32_t id;
    bool open;
    {
        std::lock_guard lk(st.mu);
        unread = st.buffered - st.credited;
        st.buffered = 0;
        st.credited = 0;
        st.chunks.clear();
        id = st.stream_id;
        open = !st.ended && !st.failure;
    }
    if (dead || id == 0) return;
    if (unread) nghttp2_session_consume(session, id, unread);
    if (open && entry(id)) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, kCancel);
}

void Connection::Impl::close() {
    if (dead) return;
    if (session) nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
    fail(IoError{IoErrorKind::NotConnected, 0, "channel closed"});
}

void Connection::Impl::defer_cancel(std::shared_ptr<CallState> st) noexcept {
    {
        std::lock_guard lk(unposted_mu);
        st->next_unposted = std::move(unposted_cancels);
        unposted_cancels = std::move(st);
    }
    has_unposted.store(true, std::memory_order_release);
}

void Connection::Impl::defer_shutdown() noexcept {
    unposted_shutdown.store(true, std::memory_order_relaxed);
    has_unposted.store(true, std::memory_order_release);
}

void Connection::Impl::run_unposted() {
    has_unposted.store(false, std::memory_order_relaxed);
    std::shared_ptr<CallState> list;
    {
        std::lock_guard lk(unposted_mu);
        list = std::move(unposted_cancels);
    }
    while (list) {
        std::shared_ptr<CallState> next = std::move(list->next_unposted);
        drop_call(*list);
        list = std::move(next);
    }
    if (unposted_shutdown.exchange(false, std::memory_order_acq_rel)) close();
}

void Connection::Impl::fail(Cause cause) {
    if (dead) return;
    dead = true;
    usable = false;
    dead_cause = cause;
    for (auto& [id, e] : streams) {
        std::lock_guard lk(e->st->mu);
        if (!e->st->ended && !e->st->failure) fail_call(*e->st, cause);
        e->st->notify();
    }
    streams.clear();
    timer.cancel();
    close_socket();
}

Cause Connection::Impl::fault_or(Cause other) {
    drain_for_fault();
    return fault ? Cause{*fault} : std::move(other);
}

void Connection::Impl::end_if_over() {
    if (!dead && session && !nghttp2_session_want_read(session) && !nghttp2_session_want_write(session))
        fail(fault_or(H2Error{H2Error::Kind::GoAway, goaway_code, "connection closed after GOAWAY"}));
}

void Connection::Impl::drain_for_fault() {
    const std::uint8_t* data = nullptr;
    while (!fault && session && !dead && nghttp2_session_mem_send(session, &data) > 0) {
    }
}

std::optional<asio::mutable_buffer> Connection::Impl::next_rx() {
    if (rx && rx.use_count() == 1) {
        // Pairs with the release of the last piece's owner, so its reads are over.
        std::atomic_thread_fence(std::memory_order_acquire);
        rx_fill = 0;
    } else if (!rx || kReadBuffer - rx_fill < kMinRead) {
        try {
            if (seamed(&ConnectionSeam::refuse_receive_buffers)) throw std::bad_alloc();
            rx = std::make_shared<RxBuffer>(rx_buffers);
        } catch (const std::bad_alloc&) {
            fail(IoError{IoErrorKind::OutOfMemory, 0,
                         fmt::format("could not allocate a receive buffer of {} KiB", kReadBuffer >> 10)});
            return std::nullopt;
        }
        rx_fill = 0;
    }
    return asio::buffer(rx->storage.get() + rx_fill, kReadBuffer - rx_fill);
}

Piece Connection::Impl::lend(const std::uint8_t* data, std::size_t len) {
    const std::size_t pin_limit = params.endpoint.tuning.connection_window;
    if (rx && rx->holds(data, len) && rx_buffers->live.load(std::memory_order_relaxed) * kReadBuffer <= pin_limit)
        return Piece(rx, {data, len});
    auto copy = std::make_shared<const std::vector<std::uint8_t>>(data, data + len);
    return Piece(copy, *copy);
}

void Connection::Impl::gather(CallState& st, const std::uint8_t* data, std::size_t len) {
    if (!st.gather || kGatherBlock - st.gather_used < len) {
        st.gather = std::make_shared_for_overwrite<std::uint8_t[]>(kGatherBlock);
        st.gather_used = 0;
    }
    std::uint8_t* at = st.gather.get() + st.gather_used;
    std::copy_n(data, len, at);
    st.gather_used += len;
    if (at != st.gather.get() && !st.chunks.empty() && st.chunks.back().end() == at) {
        Piece& last = st.chunks.back();
        last = Piece(st.gather, {last.data(), last.size() + len});
    } else {
        st.chunks.emplace_back(st.gather, std::span<const std::uint8_t>(at, len));
    }
}

asio::awaitable<void> Connection::Impl::read_loop(std::shared_ptr<Connection> self) {
    auto& im = self->impl();
    while (!im.dead) {
        const std::optional<asio::mutable_buffer> room = im.next_rx();
        if (!room) break;
        if (im.seamed(&ConnectionSeam::refuse_loop_frames)) throw std::bad_alloc();
        auto [ec, n] = co_await im.read_some(*room);
        if (im.dead) break;
        if (ec) {
            H2Error lost{H2Error::Kind::Io, 0, "connection lost: " + io_error(ec).display()};
            im.fail(im.fault_or(std::move(lost)));
            break;
        }
        const std::uint8_t* got = im.rx->storage.get() + im.rx_fill;
        im.rx_fill += n;
        util::timeline::note(util::timeline::Mark::received, n);
        im.feed(got, n);
        im.end_if_over();
    }
}

asio::awaitable<void> Connection::Impl::keepalive_loop(std::shared_ptr<Connection> self) {
    auto& im = self->impl();
    const auto interval = im.params.endpoint.tuning.keepalive_interval.to_chrono();
    const auto timeout = im.params.endpoint.tuning.keepalive_timeout.to_chrono();
    const auto tick = std::min<std::chrono::nanoseconds>(std::min(interval, timeout), std::chrono::seconds(1));
    while (!im.dead) {
        im.timer.expires_after(tick);
        co_await im.timer.async_wait(kTuple);
        if (im.dead) break;
        if (im.has_unposted.load(std::memory_order_acquire)) im.flush();
        if (im.dead) break;
        const auto now = Clock::now();
        im.fail_held_requests(now);
        if (im.ping_sent) {
            if (now - *im.ping_sent >= timeout)
                im.fail(IoError{IoErrorKind::TimedOut, 0, "keep-alive timed out"});
            continue;
        }
        if (!im.streams.empty() && now - im.last_recv >= interval) {
            static constexpr std::uint8_t kOpaque[8] = {'c', 'o', 'r', 'v', 'e', 'x', 'a', 0};
            nghttp2_submit_ping(im.session, NGHTTP2_FLAG_NONE, kOpaque);
            im.ping_sent = now;
            im.flush();
        }
    }
}

asio::awaitable<std::optional<TransportError>> Connection::Impl::connect_tcp() {
    const std::string& host = params.host;
    std::vector<tcp::endpoint> addrs;
    if (auto ip = ip_literal(host)) {
        addrs.emplace_back(*ip, params.port);
    } else {
        tcp::resolver resolver(strand);
        auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(params.port), kTuple);
        if (ec) {
            IoError io = io_error(ec);
            co_return TransportError{"tcp connect: " + io.display(), {ConnectorError{ConnectorError::Tcp{io}}}};
        }
        for (const auto& r : results) addrs.push_back(r.endpoint());
    }
    if (addrs.empty()) {
        IoError io{IoErrorKind::InvalidInput, 0, "could not resolve to any address"};
        co_return TransportError{"tcp connect: " + io.display(), {ConnectorError{ConnectorError::Tcp{io}}}};
    }
    asio::error_code last;
    for (const auto& a : addrs) {
        asio::error_code ignored;
        tcp_socket.close(ignored);
        auto [ec] = co_await tcp_socket.async_connect(a, kTuple);
        if (!ec) {
            tcp_socket.set_option(tcp::no_delay(true), ignored);  // a failure here is harmless
            co_return std::nullopt;
        }
        last = ec;
    }
    tcp_socket.close();
    IoError io = io_error(last);
    co_return TransportError{"tcp connect: " + io.display(), {ConnectorError{ConnectorError::Tcp{io}}}};
}

asio::awaitable<std::optional<TransportError>> Connection::Impl::connect_tls() {
    const std::string& host = params.host;
    const auto ip = ip_literal(host);
    if (!ip && !util::is_dns_name(host)) {
        close_socket();
        ConnectorError ce{ConnectorError::InvalidServerName{host}};
        co_return TransportError{ce.display(), {ce}};
    }
    const std::uint64_t made_from = util::openssl_allocations_refused_here();
    const auto out_of_memory = [&] {
        ERR_clear_error();
        close_socket();
        const IoError io{IoErrorKind::OutOfMemory, 0, fmt::format("could not allocate memory for the TLS handshake with {}", host)};
        return TransportError{io.text, {io}};
    };
    try {
        tls = std::make_unique<TlsStream>(std::move(tcp_socket), params.tls->context());
    } catch (const std::system_error&) {  // the stream's engine could not make its SSL or BIOs
        co_return out_of_memory();
    }
    SSL* ssl = tls->native_handle();
    if (ip) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
    }
    // The handshake's steps run on whichever thread runs the strand: each is counted on its
    // own, so that only this handshake's refusals tell it was short of memory.
    util::HandshakeRefusals refusals;
    if (!refusals.watch(ssl, made_from)) co_return out_of_memory();
    auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::client, kTuple);
    refusals.unwatch();
    if (ec) {
        const long vr = SSL_get_verify_result(ssl);
        const bool ssl_error = ec.category() == asio::error::get_ssl_category();
        if (util::tls_handshake_fault({vr, refusals.verification(), refusals.steps(),
                                       ssl_error ? static_cast<unsigned long>(ec.value()) : 0}) ==
            util::TlsFault::OutOfMemory)
            co_return out_of_memory();
        IoError io = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                         ? IoError{IoErrorKind::UnexpectedEof, 0, "tls handshake eof"}
                         : IoError{IoErrorKind::InvalidData, 0, ec.message()};
        if (vr != X509_V_OK) io.text += std::string(" (") + X509_verify_cert_error_string(vr) + ")";
        close_socket();
        ConnectorError ce{ConnectorError::Tls{io, vr != X509_V_OK}};
        co_return TransportError{ce.display(), {ce}};
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<TransportError>> Connection::Impl::h2_handshake() {
    if (!make_session()) co_return TransportError{"h2 handshake: cannot create the HTTP/2 session", {}};
    flush();
    std::vector<std::uint8_t> buf(16 * 1024);
    while (!settings_received) {
        auto [ec, n] = co_await read_some(asio::buffer(buf));
        if (ec) {
            H2Error h2{H2Error::Kind::Io, 0, "connection lost during the HTTP/2 handshake: " + io_error(ec).display()};
            co_return TransportError{h2.text, {h2}};
        }
        readable(buf.data(), n);  // no stream yet: only where the frames start
        const auto rv = nghttp2_session_mem_recv(session, buf.data(), n);
        if (rv < 0) {
            Cause why = refusal(static_cast<int>(rv));
            co_return TransportError{cause_text(why), {std::move(why)}};
        }
        flush();
        // Before the peer's SETTINGS nghttp2 queues nothing but the GOAWAY that ends the
        // session over what the peer sent (an HTTP/1.1 answer, bytes that are no frame).
        // The peer may keep the socket open: waiting for it would last the whole connect
        // timeout and then blame the network.
        if (!settings_received && !fault) drain_for_fault();
        // The fault itself is the cause: a channel that re-opens its connection for a
        // call then fails the call as the server's, where a bare text read as a lost
        // connection and was tried again.
        if (fault) co_return TransportError{fault->text, {*fault}};
    }
    co_return std::nullopt;
}

ConnectionRef::~ConnectionRef() { conn_->shutdown(); }

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

bool Connection::usable() const noexcept { return impl_->usable.load(); }

void Connection::start_call(std::shared_ptr<CallState> st, std::string path, std::vector<std::uint8_t> framed,
                            std::optional<std::string> grpc_timeout) {
    asio::post(impl_->strand, [self = shared_from_this(), st = std::move(st), path = std::move(path),
                               framed = std::move(framed), grpc_timeout = std::move(grpc_timeout)]() mutable {
        auto& im = self->impl();
        if (im.dead || im.goaway) {
            Cause cause = im.dead_cause.value_or(Cause{H2Error{H2Error::Kind::GoAway, im.goaway_code, "connection going away"}});
            std::lock_guard lk(st->mu);
            st->failure = LayerStatus{14, cause_text(cause), {}, {}, {cause}};
            st->notify();
            return;
        }
        {
            std::lock_guard lk(st->mu);
            if (st->cancelled) return;
        }
        // A server that allows no stream would hold the request until the call's deadline;
        // the call is refused and the channel takes another connection for the next.
        if (nghttp2_session_get_remote_settings(im.session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) == 0) {
            im.usable = false;
            std::lock_guard lk(st->mu);
            Impl::fail_call(*st, no_streams_allowed());
            return;
        }
        // What the request needs of memory is taken before nghttp2 holds the stream, the
        // place in `streams` too (under key 0, no stream's id): short of it, the call fails
        // with nothing submitted, rather than leaving the caller waiting on a lost handler
        // or nghttp2 reading a body that has gone.
        std::vector<nghttp2_nv> hdrs;
        std::string ua;
        decltype(im.streams)::node_type place;
        StreamEntry* entry = nullptr;
        try {
            const auto& ep = im.params.endpoint;
            auto nv = [](std::string_view n, std::string_view v) {
                return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                                  NGHTTP2_NV_FLAG_NONE};
            };
            ua = ep.user_agent + " corvexa-h2/" CORVEXA_VERSION;
            hdrs = {
                nv(":method", "POST"),   nv(":scheme", ep.scheme), nv(":path", path), nv(":authority", ep.authority),
                nv("content-type", "application/grpc"), nv("te", "trailers"), nv("user-agent", ua),
            };
            if (grpc_timeout) hdrs.push_back(nv("grpc-timeout", *grpc_timeout));
            auto made = std::make_unique<StreamEntry>();
            made->st = st;
            made->body = std::move(framed);
            entry = made.get();
            place = im.streams.extract(im.streams.emplace(0, std::move(made)).first);
        } catch (const std::bad_alloc&) {
            const IoError io{IoErrorKind::OutOfMemory, 0, "could not allocate memory to start the call"};
            std::lock_guard lk(st->mu);
            st->failure = LayerStatus{14, io.text, {}, {}, {io}};
            st->notify();
            return;
        }
        nghttp2_data_provider prd;
        prd.source.ptr = entry;
        prd.read_callback = &Impl::read_body;
        const std::int32_t id = nghttp2_submit_request(im.session, nullptr, hdrs.data(), hdrs.size(), &prd, nullptr);
        if (id == NGHTTP2_ERR_NOMEM) {
            const IoError io = session_out_of_memory();
            std::lock_guard lk(st->mu);
            st->failure = LayerStatus{14, io.text, {}, {}, {io}};
            st->notify();
            return;
        }
        if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
            // A call that picked this connection before the last id was taken: refused
            // unsent, so that its retry takes the new connection the channel opens.
            im.usable = false;
            std::lock_guard lk(st->mu);
            Impl::fail_call(*st, H2Error{H2Error::Kind::Reason, NGHTTP2_REFUSED_STREAM,
                                         "the connection has opened every stream id it may"});
            return;
        }
        if (id < 0) {
            H2Error h2{H2Error::Kind::User, 0, std::string("cannot open a stream: ") + nghttp2_strerror(id)};
            std::lock_guard lk(st->mu);
            st->failure = LayerStatus{14, h2.text, {}, {}, {h2}};
            st->notify();
            return;
        }
        {
            std::lock_guard lk(st->mu);
            st->stream_id = id;
        }
        util::timeline::note(util::timeline::Mark::requested, static_cast<std::uint64_t>(id));
        // Stream ids end at 2^31-1: once the last is taken the channel's next call goes to a
        // new connection, while the calls on this one run to their end.
        if (nghttp2_session_get_next_stream_id(im.session) > static_cast<std::uint32_t>(INT32_MAX)) im.usable = false;
        place.key() = id;
        im.streams.insert(std::move(place));
        im.flush();
    });
}

void Connection::consumed(std::shared_ptr<CallState> st, std::size_t n) {
    asio::post(impl_->strand, [self = shared_from_this(), st = std::move(st), n] {
        auto& im = self->impl();
        if (im.dead) return;
        std::int32_t id;
        {
            std::lock_guard lk(st->mu);
            id = st->stream_id;
        }
        nghttp2_session_consume(im.session, id, n);
        im.flush();
    });
}

void Connection::cancel(std::shared_ptr<CallState> st) noexcept {
    {
        std::lock_guard lk(st->mu);
        st->cancelled = true;  // a request not yet submitted is never sent
    }
    try {
        if (impl_->seamed(&ConnectionSeam::refuse_drop_posts)) throw std::bad_alloc();
        asio::post(impl_->strand, [self = shared_from_this(), st] {
            auto& im = self->impl();
            im.drop_call(*st);
            im.flush();
        });
    } catch (const std::bad_alloc&) {
        impl_->defer_cancel(std::move(st));
    }
}

void Connection::shutdown() noexcept {
    try {
        if (impl_->seamed(&ConnectionSeam::refuse_drop_posts)) throw std::bad_alloc();
        asio::post(impl_->strand, [self = shared_from_this()] { self->impl().close(); });
    } catch (const std::bad_alloc&) {
        impl_->defer_shutdown();
    }
}

namespace {

// The end of a loop spawned detached (the reader, the keep-alive), on the strand. One that
// ended by an exception, a coroutine frame the allocator refused at one of its suspensions
// most often, fails the connection: its calls end with the cause instead of waiting for a
// reader that is gone.
auto loop_end(const std::shared_ptr<Connection>& self, const char* loop) {
    return asio::bind_executor(self->impl().strand, [self, loop](const std::exception_ptr& thrown) {
        if (!thrown) return;
        try {
            std::rethrow_exception(thrown);
        } catch (const std::bad_alloc&) {
            self->impl().fail(
                IoError{IoErrorKind::OutOfMemory, 0, fmt::format("could not allocate memory for the connection's {}", loop)});
        } catch (const std::exception& e) {
            self->impl().fail(IoError{IoErrorKind::Other, 0, fmt::format("the connection's {} failed: {}", loop, e.what())});
        }
    });
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<ConnectionRef>, TransportError>> open_connection(
    asio::any_io_executor ex, ConnectParams params) {
    auto impl = std::make_unique<Connection::Impl>(ex);
    impl->params = std::move(params);
    auto conn = std::make_shared<Connection>(std::move(impl));
    auto& im = conn->impl();
    im.self = conn;

    auto body = [](std::shared_ptr<Connection> conn) -> asio::awaitable<std::optional<TransportError>> {
        auto& im = conn->impl();
        // 0 connecting, 1 timed out, 2 finished: a late expiry must not close a good socket.
        auto phase = std::make_shared<int>(0);
        if (im.params.endpoint.connect_timeout) {
            im.timer.expires_after(im.params.endpoint.connect_timeout->to_chrono());
            im.timer.async_wait([conn, phase](asio::error_code ec) {
                if (ec || *phase != 0) return;
                *phase = 1;
                conn->impl().close_socket();
            });
        }
        std::optional<TransportError> err = co_await im.connect_tcp();
        if (!err && im.params.tls) err = co_await im.connect_tls();
        if (!err) err = co_await im.h2_handshake();
        // A handshake whose frames could not be given memory to send failed the connection,
        // and its read then failed on the closed socket: the memory is the cause.
        if (const auto* io = im.dead_cause ? std::get_if<IoError>(&*im.dead_cause) : nullptr;
            err && io != nullptr && io->kind == IoErrorKind::OutOfMemory)
            err = TransportError{io->text, {*io}};
        im.timer.cancel();
        const bool timed_out = *phase == 1;
        *phase = 2;
        if (timed_out) {
            IoError io{IoErrorKind::TimedOut, 0, "connection timed out"};
            co_return TransportError{io.text, {io}};
        }
        co_return err;
    };
    auto err = co_await asio::co_spawn(im.strand, body(conn), util::use_op);
    if (err) {
        asio::post(im.strand, [conn] { conn->impl().close_socket(); });
        co_return std::unexpected(std::move(*err));
    }
    // A GOAWAY may come with the peer's SETTINGS, in the handshake's reads (the body ran on
    // the strand and is over): such a connection takes no call, so the channel opens a new
    // one for its next.
    im.usable = !im.goaway;
    // The keep-alive starts first: it also takes up the shutdown deferred below. Where the
    // allocator refuses the frames, the connection is not handed out; one that has its
    // keep-alive but no reader is shut down at the keep-alive's next tick.
    bool keeping_alive = false;
    try {
        if (im.seamed(&ConnectionSeam::refuse_loop_frames)) throw std::bad_alloc();
        asio::co_spawn(im.strand, Connection::Impl::keepalive_loop(conn), loop_end(conn, "keep-alive"));
        keeping_alive = true;
        asio::co_spawn(im.strand, Connection::Impl::read_loop(conn), loop_end(conn, "reader"));
    } catch (const std::bad_alloc&) {
        if (keeping_alive) im.defer_shutdown();
        IoError io{IoErrorKind::OutOfMemory, 0,
                   keeping_alive ? "could not allocate memory for the connection's reader"
                                 : "could not allocate memory for the connection's keep-alive"};
        co_return std::unexpected(TransportError{io.text, {io}});
    }
    co_return std::make_shared<ConnectionRef>(conn);
}

}  // namespace corvexa::grpc::detail
