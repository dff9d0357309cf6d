#include "grpc/connection.hpp"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "corvexa/util/asio_compat.hpp"
#include "corvexa/util/host_name.hpp"
#include "corvexa/util/kept/blocks.hpp"
#include "corvexa/util/timeline.hpp"
#include "corvexa/version.hpp"
#include "grpc/tls_context.hpp"

namespace corvexa::grpc::detail {

namespace {

using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using TlsStream = asio::ssl::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = util::asio_compat::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kMaxWindow = 0x7fffffff;  // HTTP/2's largest flow-control window
constexpr std::uint32_t kCancel = 0x8;
// The largest decoded header list a response's head or trailers may have, advertised as
// SETTINGS_MAX_HEADER_LIST_SIZE. A few kilobytes of HPACK that name one large table entry
// many times decode to hundreds of megabytes; past this bound the call fails at once.
constexpr std::uint32_t kMaxHeaderList = 64 * 1024;
constexpr std::size_t kHeaderFieldOverhead = 32;
// Receive buffers: larger ones measured slower (the bytes fall out of cache before the
// reader gets them). A read into what is left of a buffer gets at least kMinRead, a full
// TLS record.
constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr std::size_t kMinRead = 16 * 1024;
// Freed receive buffers a connection keeps for its next reads (RxBuffers), pages and all
// (1 MiB): a pull whose reader lags then takes most of its buffers from here. They live
// as long as the connection, outside the budget of memory kept for reuse.
constexpr std::size_t kSpareBuffers = 16;
// DATA payloads up to kSmallData bytes are copied into a call's gather blocks of
// kGatherBlock bytes (CallState::gather) instead of lent.
constexpr std::size_t kSmallData = 1024;
constexpr std::size_t kGatherBlock = 16 * 1024;

IoError io_error(const asio::error_code& ec) {
    if (ec == asio::error::eof) return IoError{IoErrorKind::UnexpectedEof, 0, "connection closed by peer"};
    if (ec.category() == asio::system_category()) return IoError::from_errno(ec.value());
    return IoError::other(ec.message());
}

// What the calls of a connection fail with once nghttp2 has ended it over a fault in what
// the server sent: the reason its GOAWAY carries, else what the code says. nghttp2 gives
// no reason for a header block that does not decode, a window past its bound or a frame
// whose length its type does not allow.
H2Error server_fault(std::uint32_t code, std::string_view reason) {
    if (reason.empty()) {
        switch (code) {
            case NGHTTP2_FLOW_CONTROL_ERROR: reason = "flow control violated"; break;
            case NGHTTP2_FRAME_SIZE_ERROR: reason = "a frame of an invalid length"; break;
            case NGHTTP2_COMPRESSION_ERROR: reason = "a header block that does not decode"; break;
            default: break;
        }
    }
    const std::string_view name = h2_code_name(code);
    return H2Error{H2Error::Kind::Violation, code,
                   reason.empty() ? fmt::format("the server broke the HTTP/2 protocol ({})", name)
                                  : fmt::format("the server broke the HTTP/2 protocol: {} ({})", reason, name)};
}

std::optional<asio::ip::address> ip_literal(const std::string& host) {
    asio::error_code ec;
    auto a = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    return a;
}

// The HTTP/2 session's own allocation refused (nghttp2's NGHTTP2_ERR_NOMEM): the
// connection and its calls fail as memory, as a refused receive buffer does.
IoError session_out_of_memory() {
    return IoError{IoErrorKind::OutOfMemory, 0, "could not allocate memory for the HTTP/2 session"};
}

// Set by refuse_receive_buffers() (tests only).
std::atomic<bool> g_refuse_receive_buffers{false};
// Set by refuse_drop_posts() (tests only).
std::atomic<bool> g_refuse_drop_posts{false};
// Set by refuse_loop_frames() (tests only).
std::atomic<bool> g_refuse_loop_frames{false};
// Set by refuse_send_buffers() (tests only).
std::atomic<bool> g_refuse_send_buffers{false};
// Set by hold_write_completions() (tests only).
std::atomic<bool> g_hold_write_completions{false};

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

// The receive buffers of one connection: how many are alive (lent or not), and the
// storage of freed ones kept for reuse. Shared by the connection and its buffers, which a
// call may hold past the connection's end.
struct RxBuffers {
    RxBuffers() { spare.reserve(kSpareBuffers); }  // so a freed buffer is kept without allocating

    std::atomic<std::size_t> live{0};
    std::mutex mu;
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
        if (g_refuse_receive_buffers.load(std::memory_order_relaxed)) throw std::bad_alloc();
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

struct StreamEntry {
    std::shared_ptr<CallState> st;
    std::vector<std::uint8_t> body;
    std::size_t sent = 0;
    std::optional<std::uint32_t> reset_code;  // RST_STREAM received
};

struct Connection::Impl {
    explicit Impl(asio::any_io_executor ex) : strand(asio::make_strand(ex)), tcp_socket(strand), timer(strand) {}
    ~Impl() {
        if (session) nghttp2_session_del(session);
    }

    Strand strand;
    tcp::socket tcp_socket;                // until TLS takes it over, or for h2c
    std::unique_ptr<TlsStream> tls;        // with TLS
    asio::steady_timer timer;              // connect timeout, then keep-alive
    nghttp2_session* session = nullptr;
    ConnectParams params;
    std::map<std::int32_t, std::unique_ptr<StreamEntry>> streams;
    std::atomic<bool> usable{false};
    bool dead = false;
    std::optional<Cause> dead_cause;
    bool writing = false;
    bool settings_received = false;
    bool goaway = false;
    std::int32_t goaway_last_id = 0;
    std::uint32_t goaway_code = 0;
    // Set when nghttp2 sends a GOAWAY of its own over a fault in the server's frames: the
    // cause the calls fail with, rather than the close that follows it.
    std::optional<H2Error> fault;
    Clock::time_point last_recv = Clock::now();
    std::optional<Clock::time_point> ping_sent;
    std::weak_ptr<Connection> self;
    std::shared_ptr<RxBuffers> rx_buffers = std::make_shared<RxBuffers>();
    std::shared_ptr<RxBuffer> rx;  // the buffer the read loop fills and feeds from
    std::size_t rx_fill = 0;       // bytes of `rx` already read into
    // Drops whose post was refused for memory (defer_cancel, defer_shutdown), taken by the
    // next flush() or keep-alive tick.
    std::mutex unposted_mu;
    std::shared_ptr<CallState> unposted_cancels;  // linked through CallState::next_unposted
    std::atomic<bool> unposted_shutdown{false};
    std::atomic<bool> has_unposted{false};

    // --- stream I/O ----------------------------------------------------------------
    asio::awaitable<std::tuple<asio::error_code, std::size_t>> read_some(asio::mutable_buffer b) {
        if (tls) co_return co_await tls->async_read_some(b, kTuple);
        co_return co_await tcp_socket.async_read_some(b, kTuple);
    }
    void close_socket() {
        asio::error_code ignored;
        if (tls) tls->lowest_layer().close(ignored);
        else tcp_socket.close(ignored);
    }

    // Writes whatever nghttp2 has queued; one write in flight at a time. Frames it could
    // not be given memory to send are lost with the connection: it fails as memory, rather
    // than by an exception out of the handler that flushed, which left its calls waiting
    // for frames never sent.
    void flush() {
        if (has_unposted.load(std::memory_order_acquire)) run_unposted();
        if (writing || dead || !session) return;
        try {
            send_queued();
        } catch (const std::bad_alloc&) {
            writing = false;
            fail(IoError{IoErrorKind::OutOfMemory, 0, "could not allocate memory to send on the connection"});
        }
    }

    void send_queued() {
        if (g_refuse_send_buffers.load(std::memory_order_relaxed)) throw std::bad_alloc();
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
        auto done = asio::bind_executor(strand, [s = self.lock(), buf](asio::error_code ec, std::size_t n) {
            s->impl().written(s, ec, n);
        });
        if (tls) asio::async_write(*tls, asio::buffer(*buf), std::move(done));
        else asio::async_write(tcp_socket, asio::buffer(*buf), std::move(done));
    }

    void written(const std::shared_ptr<Connection>& self_ref, asio::error_code ec, std::size_t n) {
        if (g_hold_write_completions.load(std::memory_order_relaxed) && !dead) {
            auto later = std::make_shared<asio::steady_timer>(strand, std::chrono::milliseconds(1));
            later->async_wait([self_ref, later, ec, n](asio::error_code) { self_ref->impl().written(self_ref, ec, n); });
            return;
        }
        util::timeline::note(util::timeline::Mark::sent, n);
        writing = false;
        if (ec) {
            H2Error lost{H2Error::Kind::Io, 0, "connection write failed: " + io_error(ec).display()};
            fail(fault_or(std::move(lost)));
            return;
        }
        flush();
        // The GOAWAY nghttp2 sent over a server fault may have gone in this write, while the
        // read loop waits on a peer that sends nothing more.
        if (!writing) end_if_over();
    }

    // A call's reader is gone: its unread bytes are let go of and their credit given back,
    // and its stream is reset while it is open.
    void drop_call(CallState& st) {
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

    // The last share of the connection is gone: the session ends, and its calls with it.
    void close() {
        if (dead) return;
        if (session) nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
        fail(IoError{IoErrorKind::NotConnected, 0, "channel closed"});
    }

    // What a drop could not post, kept for the strand. Needs no memory: the calls are
    // linked through their own states.
    void defer_cancel(std::shared_ptr<CallState> st) noexcept {
        {
            std::lock_guard lk(unposted_mu);
            st->next_unposted = std::move(unposted_cancels);
            unposted_cancels = std::move(st);
        }
        has_unposted.store(true, std::memory_order_release);
    }
    void defer_shutdown() noexcept {
        unposted_shutdown.store(true, std::memory_order_relaxed);
        has_unposted.store(true, std::memory_order_release);
    }

    // On the strand: the cancels and the shutdown deferred so far.
    void run_unposted() {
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

    // The connection is lost: every open call fails with `cause`.
    void fail(Cause cause) {
        if (dead) return;
        dead = true;
        usable = false;
        dead_cause = cause;
        const std::string text = cause_text(cause);
        for (auto& [id, e] : streams) {
            std::lock_guard lk(e->st->mu);
            if (!e->st->ended && !e->st->failure) e->st->failure = LayerStatus{14, text, {}, {}, {cause}};
            e->st->notify();
        }
        streams.clear();
        timer.cancel();
        close_socket();
    }

    // The server's fault when nghttp2 found one, else `other`. A GOAWAY still queued behind
    // a write in flight is taken out of the queue for its reason: the connection is over.
    Cause fault_or(Cause other) {
        drain_for_fault();
        return fault ? Cause{*fault} : std::move(other);
    }

    // nghttp2 wants neither to read nor to write once the session is over: a GOAWAY either
    // way and no stream left, or the GOAWAY it sent over a fault in the server's frames.
    void end_if_over() {
        if (!dead && session && !nghttp2_session_want_read(session) && !nghttp2_session_want_write(session))
            fail(fault_or(H2Error{H2Error::Kind::GoAway, goaway_code, "connection closed after GOAWAY"}));
    }

    // Takes queued frames out unsent until one of them is the GOAWAY of a fault.
    void drain_for_fault() {
        const std::uint8_t* data = nullptr;
        while (!fault && session && !dead && nghttp2_session_mem_send(session, &data) > 0) {
        }
    }

    // Room for the next read: the whole current buffer when no piece of it is lent out,
    // else what is left of it, else a new buffer. A new buffer the allocator refuses fails
    // the connection, and so its calls, as memory; nothing is returned then.
    std::optional<asio::mutable_buffer> next_rx() {
        if (rx && rx.use_count() == 1) {
            // Pairs with the release of the last piece's owner, so its reads are over.
            std::atomic_thread_fence(std::memory_order_acquire);
            rx_fill = 0;
        } else if (!rx || kReadBuffer - rx_fill < kMinRead) {
            try {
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

    // DATA received into the current buffer, as a piece of it. Once lent buffers add up to
    // more than the connection window, the bytes are copied instead: a reader that lags
    // then holds what it has not read, not every buffer around it.
    Piece lend(const std::uint8_t* data, std::size_t len) {
        const std::size_t pin_limit = params.endpoint.tuning.connection_window;
        if (rx && rx->holds(data, len) && rx_buffers->live.load(std::memory_order_relaxed) * kReadBuffer <= pin_limit)
            return Piece(rx, {data, len});
        auto copy = std::make_shared<const std::vector<std::uint8_t>>(data, data + len);
        return Piece(copy, *copy);
    }

    // A small payload, copied after the call's last gathered bytes; joined to the last
    // piece when that piece ends where the copy starts inside the block (one ending at
    // the block's start may be another buffer's). Caller holds the call's lock.
    static void gather(CallState& st, const std::uint8_t* data, std::size_t len) {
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

    StreamEntry* entry(std::int32_t id) {
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second.get();
    }

    // --- nghttp2 callbacks ---------------------------------------------------------------
    static Impl& of(void* user) { return *static_cast<Impl*>(user); }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        StreamEntry* e = of(user).entry(frame->hd.stream_id);
        if (!e) return 0;
        std::lock_guard lk(e->st->mu);
        // Every block before the final head is a head: nghttp2 files the one that follows
        // an informational (1xx) head as a headers block.
        const bool trailers = e->st->head;
        e->st->header_list_bytes += namelen + valuelen + kHeaderFieldOverhead;
        if (e->st->header_list_bytes > kMaxHeaderList) {
            // nghttp2 resets the stream and decodes the rest of the block without handing
            // it over; what was kept of this list goes now.
            Headers().swap(trailers ? e->st->trailers : e->st->headers);
            H2Error h2{H2Error::Kind::Reason, NGHTTP2_INTERNAL_ERROR,
                       fmt::format("response {} exceed the header list limit of {} bytes",
                                   trailers ? "trailers" : "headers", kMaxHeaderList)};
            std::string text = h2.text;
            e->st->failure = LayerStatus{14, std::move(text), {}, {}, {std::move(h2)}};
            e->st->notify();
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        std::string n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        if (trailers) {
            e->st->trailers.emplace_back(std::move(n), std::move(v));
        } else if (n == ":status") {  // nghttp2 has checked it is three digits, and first
            std::uint32_t code = 0;
            for (char c : v) code = code * 10 + static_cast<std::uint32_t>(c - '0');
            e->st->http_status = code;
            e->st->informational = code / 100 == 1;
        } else if (!e->st->informational) {
            e->st->headers.emplace_back(std::move(n), std::move(v));
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        Impl& im = of(user);
        im.last_recv = Clock::now();
        switch (frame->hd.type) {
            case NGHTTP2_SETTINGS:
                if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) im.settings_received = true;
                break;
            case NGHTTP2_PING:
                if (frame->hd.flags & NGHTTP2_FLAG_ACK) im.ping_sent.reset();
                break;
            case NGHTTP2_GOAWAY:
                im.goaway = true;
                im.goaway_last_id = frame->goaway.last_stream_id;
                im.goaway_code = frame->goaway.error_code;
                im.usable = false;
                break;
            case NGHTTP2_RST_STREAM:
                if (StreamEntry* e = im.entry(frame->hd.stream_id)) e->reset_code = frame->rst_stream.error_code;
                break;
            case NGHTTP2_HEADERS:
            case NGHTTP2_DATA: {
                StreamEntry* e = im.entry(frame->hd.stream_id);
                if (!e) break;
                const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
                std::lock_guard lk(e->st->mu);
                if (frame->hd.type == NGHTTP2_HEADERS) {
                    e->st->header_list_bytes = 0;  // the trailers are a list of their own
                    if (e->st->head) {
                        e->st->has_trailers = true;
                    } else if (e->st->informational) {
                        e->st->informational = false;  // nothing to wake the reader for
                        e->st->http_status = 0;
                        break;
                    } else {
                        e->st->head = true;
                        e->st->trailers_only = end;
                    }
                }
                if (end) e->st->ended = true;
                e->st->notify();
                break;
            }
            default: break;
        }
        return 0;
    }

    // nghttp2 sends a GOAWAY with an error code only when it ends the session over a fault
    // in the server's frames; this side's own ending sends NO_ERROR.
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        Impl& im = of(user);
        if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR && !im.fault) {
            const std::string_view reason(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                                          frame->goaway.opaque_data_len);
            im.fault = server_fault(frame->goaway.error_code, reason);
            im.usable = false;  // the session takes no new stream
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                             std::size_t len, void* user) {
        Impl& im = of(user);
        StreamEntry* e = im.entry(id);
        if (e) {
            std::lock_guard lk(e->st->mu);
            if (!e->st->cancelled) {
                if (len <= kSmallData) gather(*e->st, data, len);
                else e->st->chunks.push_back(im.lend(data, len));
                e->st->buffered += len;
                if (const std::size_t give = e->st->credit_wanted()) nghttp2_session_consume(session, id, give);
                if (e->st->buffered >= e->st->wanted) e->st->notify();
                return 0;
            }
        }
        // Nobody will read it: give the credit back at once.
        nghttp2_session_consume(session, id, len);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
        Impl& im = of(user);
        auto it = im.streams.find(id);
        if (it == im.streams.end()) return 0;
        StreamEntry& e = *it->second;
        {
            std::lock_guard lk(e.st->mu);
            if (!e.st->ended && !e.st->failure && !e.st->cancelled) {
                H2Error h2;
                if (im.goaway && id > im.goaway_last_id) {
                    // Refused because the peer is going away: the connection is closing.
                    h2 = {H2Error::Kind::GoAway, im.goaway_code,
                          fmt::format("connection going away: {} ({}), stream not processed",
                                      h2_code_name(im.goaway_code), im.goaway_code)};
                } else if (e.reset_code) {
                    h2 = {H2Error::Kind::Reset, *e.reset_code,
                          fmt::format("stream reset by peer: {} ({})", h2_code_name(*e.reset_code), *e.reset_code)};
                } else {
                    h2 = {H2Error::Kind::Reason, code, fmt::format("stream closed: {} ({})", h2_code_name(code), code)};
                }
                std::string text = h2.text;
                e.st->failure = LayerStatus{14, std::move(text), {}, {}, {std::move(h2)}};
            }
            e.st->notify();
        }
        im.streams.erase(it);
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto& e = *static_cast<StreamEntry*>(source->ptr);
        const std::size_t n = std::min(length, e.body.size() - e.sent);
        std::copy_n(e.body.data() + e.sent, n, buf);
        e.sent += n;
        if (e.sent == e.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    bool make_session() {
        nghttp2_session_callbacks* cbs = nullptr;
        nghttp2_session_callbacks_new(&cbs);
        nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
        nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &on_frame_send);
        nghttp2_option* opt = nullptr;
        nghttp2_option_new(&opt);
        // Credit goes back only as readers consume, so buffering stays bounded.
        nghttp2_option_set_no_auto_window_update(opt, 1);
        const int rv = nghttp2_session_client_new2(&session, cbs, this, opt);
        nghttp2_option_del(opt);
        nghttp2_session_callbacks_del(cbs);
        if (rv != 0) return false;
        const auto& t = params.endpoint.tuning;
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, std::min(t.stream_window, kMaxWindow)},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderList},
        };
        if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
        return nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0,
                                                     static_cast<std::int32_t>(std::min(t.connection_window, kMaxWindow))) == 0;
    }

    // --- loops ---------------------------------------------------------------------------
    static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
        auto& im = self->impl();
        while (!im.dead) {
            const std::optional<asio::mutable_buffer> room = im.next_rx();
            if (!room) break;
            if (g_refuse_loop_frames.load(std::memory_order_relaxed)) throw std::bad_alloc();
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

    // The end of a loop spawned detached (the reader, the keep-alive), on the strand. One
    // that ended by an exception, a coroutine frame the allocator refused at one of its
    // suspensions most often, fails the connection: its calls end with the cause instead
    // of waiting for a reader that is gone.
    static auto loop_end(const std::shared_ptr<Connection>& self, const char* loop) {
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

    void feed(const std::uint8_t* data, std::size_t n) {
        const auto rv = nghttp2_session_mem_recv(session, data, n);
        if (rv == NGHTTP2_ERR_NOMEM) {
            fail(session_out_of_memory());
            return;
        }
        if (rv < 0) {
            fail(H2Error{H2Error::Kind::Reason, NGHTTP2_PROTOCOL_ERROR,
                         std::string("HTTP/2 protocol error: ") + nghttp2_strerror(static_cast<int>(rv))});
            return;
        }
        flush();
    }

    // PINGs only while calls are open; a PING unanswered within the timeout closes the
    // connection.
    static asio::awaitable<void> keepalive_loop(std::shared_ptr<Connection> self) {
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

    // --- connect -------------------------------------------------------------------------
    asio::awaitable<std::optional<TransportError>> connect_tcp() {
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

    asio::awaitable<std::optional<TransportError>> connect_tls() {
        const std::string& host = params.host;
        const auto ip = ip_literal(host);
        if (!ip && !util::is_dns_name(host)) {
            close_socket();
            ConnectorError ce{ConnectorError::InvalidServerName{host}};
            co_return TransportError{ce.display(), {ce}};
        }
        tls = std::make_unique<TlsStream>(std::move(tcp_socket), params.tls->context());
        SSL* ssl = tls->native_handle();
        if (ip) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, host.c_str());
            SSL_set1_host(ssl, host.c_str());
        }
        auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::client, kTuple);
        if (ec) {
            IoError io = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                             ? IoError{IoErrorKind::UnexpectedEof, 0, "tls handshake eof"}
                             : IoError{IoErrorKind::InvalidData, 0, ec.message()};
            const long vr = SSL_get_verify_result(ssl);
            if (vr != X509_V_OK) io.text += std::string(" (") + X509_verify_cert_error_string(vr) + ")";
            close_socket();
            ConnectorError ce{ConnectorError::Tls{io, vr != X509_V_OK}};
            co_return TransportError{ce.display(), {ce}};
        }
        co_return std::nullopt;
    }

    // Client preface and SETTINGS out; waits for the peer's SETTINGS.
    asio::awaitable<std::optional<TransportError>> h2_handshake() {
        if (!make_session()) co_return TransportError{"h2 handshake: cannot create the HTTP/2 session", {}};
        flush();
        std::vector<std::uint8_t> buf(16 * 1024);
        while (!settings_received) {
            auto [ec, n] = co_await read_some(asio::buffer(buf));
            if (ec) {
                H2Error h2{H2Error::Kind::Io, 0, "connection lost during the HTTP/2 handshake: " + io_error(ec).display()};
                co_return TransportError{h2.text, {h2}};
            }
            const auto rv = nghttp2_session_mem_recv(session, buf.data(), n);
            if (rv < 0)
                co_return TransportError{std::string("peer is not an HTTP/2 server: ") + nghttp2_strerror(static_cast<int>(rv)), {}};
            flush();
            // Before the peer's SETTINGS nghttp2 queues nothing but the GOAWAY that ends the
            // session over what the peer sent (an HTTP/1.1 answer, bytes that are no frame).
            // The peer may keep the socket open: waiting for it would last the whole connect
            // timeout and then blame the network.
            if (!settings_received && !fault) drain_for_fault();
            if (fault) co_return TransportError{fault->text, {}};
        }
        co_return std::nullopt;
    }
};

ConnectionRef::~ConnectionRef() { conn_->shutdown(); }

void refuse_receive_buffers(bool refuse) noexcept { g_refuse_receive_buffers.store(refuse, std::memory_order_relaxed); }
void refuse_drop_posts(bool refuse) noexcept { g_refuse_drop_posts.store(refuse, std::memory_order_relaxed); }
void refuse_loop_frames(bool refuse) noexcept { g_refuse_loop_frames.store(refuse, std::memory_order_relaxed); }
void refuse_send_buffers(bool refuse) noexcept { g_refuse_send_buffers.store(refuse, std::memory_order_relaxed); }
void hold_write_completions(bool hold) noexcept { g_hold_write_completions.store(hold, std::memory_order_relaxed); }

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
        const auto& ep = im.params.endpoint;
        auto nv = [](std::string_view n, std::string_view v) {
            return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                              NGHTTP2_NV_FLAG_NONE};
        };
        const std::string ua = ep.user_agent + " corvexa-h2/" CORVEXA_VERSION;
        std::vector<nghttp2_nv> hdrs = {
            nv(":method", "POST"),   nv(":scheme", ep.scheme), nv(":path", path), nv(":authority", ep.authority),
            nv("content-type", "application/grpc"), nv("te", "trailers"), nv("user-agent", ua),
        };
        if (grpc_timeout) hdrs.push_back(nv("grpc-timeout", *grpc_timeout));
        auto entry = std::make_unique<StreamEntry>();
        entry->st = st;
        entry->body = std::move(framed);
        nghttp2_data_provider prd;
        prd.source.ptr = entry.get();
        prd.read_callback = &Impl::read_body;
        const std::int32_t id = nghttp2_submit_request(im.session, nullptr, hdrs.data(), hdrs.size(), &prd, nullptr);
        if (id == NGHTTP2_ERR_NOMEM) {
            const IoError io = session_out_of_memory();
            std::lock_guard lk(st->mu);
            st->failure = LayerStatus{14, io.text, {}, {}, {io}};
            st->notify();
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
        im.streams.emplace(id, std::move(entry));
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
        if (g_refuse_drop_posts.load(std::memory_order_relaxed)) throw std::bad_alloc();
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
        if (g_refuse_drop_posts.load(std::memory_order_relaxed)) throw std::bad_alloc();
        asio::post(impl_->strand, [self = shared_from_this()] { self->impl().close(); });
    } catch (const std::bad_alloc&) {
        impl_->defer_shutdown();
    }
}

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
    auto err = co_await asio::co_spawn(im.strand, body(conn), asio::use_awaitable);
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
        if (g_refuse_loop_frames.load(std::memory_order_relaxed)) throw std::bad_alloc();
        asio::co_spawn(im.strand, Connection::Impl::keepalive_loop(conn), Connection::Impl::loop_end(conn, "keep-alive"));
        keeping_alive = true;
        asio::co_spawn(im.strand, Connection::Impl::read_loop(conn), Connection::Impl::loop_end(conn, "reader"));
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
